#pragma once
// The entity-attribute JSON exchanged with the property panels: {"Data":{...}} with the base
// block, "Order" and the block of the entity's kind. Lengths and coordinates travel in
// micrometres, angles in degrees; doses, line widths and scales unscaled. Numbers other than
// integers travel as decimal texts with three fraction digits and ',' grouping ("1,500.000").
// Every number text is written and read in the classic locale, whatever the process locale.
// Torus arcs (10) and cells (13) have no text.

#include "entity/EntityStruct.h"

#include <locale>
#include <string>

namespace Travine {

class CEntityDataMgr;
class CLayerTable;

// Numeric punctuation with the classic '.' and ',' that groups every three digits.
class ThousandthFormat : public std::numpunct<char> {
protected:
    std::string do_grouping() const override { return "\3"; }
};

class CEntityAttributeToJson {
public:
    // Writes the text of the stored entity (copied from the manager) and returns its
    // EntityType; 14 (logged) for entity handle 0 or no such entity. Kinds without a text leave
    // text untouched.
    static int PackAttribute(CEntityDataMgr* dataMgr, uint32_t cellHandle, uint32_t entityHandle, uint32_t order,
                             std::string& text);
    // The proposal for a new reference in the current cell (current layer, dose 1, intervals 0).
    static void PackDefaultInstanceAttribute(const CLayerTable& layerTable, CEntityDataMgr* dataMgr,
                                             uint32_t currentCellHandle, std::string& text);
    // Fixed point with three fraction digits, integer digits grouped by ','; empty (logged) for
    // a value that is not finite.
    static std::string FormatValue(double value);

    static void PackPointAttribute(const STRUCT_POINT2D& entity, uint32_t order, std::string& text);
    static void PackLineAttribute(const STRUCT_LINE& entity, uint32_t order, std::string& text);
    static void PackRectangleAttribute(const STRUCT_RECTANGLE& entity, uint32_t order, std::string& text);
    static void PackPolygonLineAttribute(const STRUCT_POLYGON_LINE& entity, uint32_t order, std::string& text);
    static void PackPolygonRegionAttribute(const STRUCT_POLYGON_REGION& entity, uint32_t order, std::string& text);
    static void PackEllipseAttribute(const STRUCT_ELLIPSE& entity, uint32_t order, std::string& text);
    static void PackCircleAttribute(const STRUCT_CIRCLE& entity, uint32_t order, std::string& text);
    static void PackTorusAttribute(const STRUCT_TORUS& entity, uint32_t order, std::string& text);
    static void PackArcAttribute(const STRUCT_ARC& entity, uint32_t order, std::string& text);
    // The reference's text; its array box is computed from the manager (never call it while
    // holding the manager's lock). isNew selects the candidate-name rule of a proposal.
    static void PackInstanceAttribute(CEntityDataMgr* dataMgr, const STRUCT_INSTANCE& entity, uint32_t order,
                                      bool isNew, uint32_t cellHandle, std::string& text);
};

class CJsonToEntityAttribute {
public:
    // Each fills the caller's fresh record of its kind from the text and returns true; false
    // (logged, record and order untouched) for text that is not a JSON object with an object
    // "Data" (a missing "Data" reads as empty), for a plain number text that holds no finite
    // number, for reference row or column counts outside 0..100000, and for a record holding a
    // value the layout cannot hold once scaled (EntityLimits.h). Members of another
    // JSON type are skipped and keep the record's defaults. order is written only when "Order"
    // is present.
    static bool UnPackPointAttribute(const std::string& text, STRUCT_POINT2D& entity, uint32_t& order);
    static bool UnPackLineAttribute(const std::string& text, STRUCT_LINE& entity, uint32_t& order);
    static bool UnPackRectangleAttribute(const std::string& text, STRUCT_RECTANGLE& entity, uint32_t& order);
    static bool UnPackPolygonLineAttribute(const std::string& text, STRUCT_POLYGON_LINE& entity, uint32_t& order);
    static bool UnPackPolygonRegionAttribute(const std::string& text, STRUCT_POLYGON_REGION& entity, uint32_t& order);
    static bool UnPackEllipseAttribute(const std::string& text, STRUCT_ELLIPSE& entity, uint32_t& order);
    static bool UnPackCircleAttribute(const std::string& text, STRUCT_CIRCLE& entity, uint32_t& order);
    static bool UnPackTorusAttribute(const std::string& text, STRUCT_TORUS& entity, uint32_t& order);
    static bool UnPackArcAttribute(const std::string& text, STRUCT_ARC& entity, uint32_t& order);
    static bool UnPackInstanceAttribute(const std::string& text, STRUCT_INSTANCE& entity, uint32_t& order);
    // As above; invalidField names the field whose value the layout cannot hold when that was
    // the refusal, and is emptied otherwise.
    static bool UnPackInstanceAttribute(const std::string& text, STRUCT_INSTANCE& entity, uint32_t& order,
                                        std::string* invalidField);

    // A length text in micrometres to nanometres: it must contain '.' (else 0, logged); ','
    // before the '.' are removed; no number gives 0.
    static double FormatValue(const std::string& text);
    // The same length as FormatValue reads it; false (nothing logged, nanometres untouched) for a
    // text without '.' or without a number. Attribute texts holding such a length are refused.
    static bool ReadScaledValue(const std::string& text, double& nanometres);
    // A plain number text: leading blanks and '+' skipped, '.' as the decimal point, ','
    // thousands groups accepted; reading stops at the first character that cannot continue the
    // number. False when no finite number can be read.
    static bool ParsePlainNumber(const std::string& text, double& value);
};

}  // namespace Travine
