#pragma once
// PropertyPanelBase: the attribute panel of the selected shape. It is built without a parent,
// takes the kernel's attribute object through loadAttributes and shows one line edit per plain
// value, also inside nested objects (named after its key); numbers, texts and flags keep
// their kinds, arrays stay as they came. Its confirm button ("确定") sends the
// edited object with the panel's entity type code to the operation manager and closes the
// panel; a number that does not read as one keeps its old value.
//
// The shape panels differ only by their entity type code; create() picks one for a code.

#include <QJsonObject>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class QFormLayout;
class QLineEdit;
class QPushButton;

class PropertyPanelBase : public QWidget {
    Q_OBJECT
public:
    // The panel for the entity type code (1 to 9, 11), or null for any other code.
    static PropertyPanelBase* create(int entityType);

    // The kernel's attribute text as a JSON object; nullopt for a text that is no JSON object
    // (a panel on an empty object would write that object back on confirm).
    static std::optional<QJsonObject> parseAttributes(const std::string& text);

    int entityType() const { return m_iEntityType; }
    QJsonObject attributes() const { return m_attributes; }
    virtual void loadAttributes(const QJsonObject& attributes);
    // The edited object as the confirm button sends it.
    QJsonObject editedAttributes() const;
    QPushButton* confirmButton() const { return m_pConfirm; }

protected:
    PropertyPanelBase(int entityType, const QString& title);

private:
    void confirm();
    void addEditors(const QJsonObject& object, const QStringList& path);
    static QJsonObject edited(const QJsonObject& object, const QStringList& path,
                              const std::vector<std::pair<QStringList, QLineEdit*>>& edits);

    int m_iEntityType;
    QJsonObject m_attributes;
    QFormLayout* m_pForm = nullptr;
    std::vector<std::pair<QStringList, QLineEdit*>> m_edits;  // key path of each value
    QPushButton* m_pConfirm = nullptr;
};

#define TRAVINE_PROPERTY_PANEL(Name, Type, Title)                   \
    class Name : public PropertyPanelBase {                         \
    public:                                                         \
        Name() : PropertyPanelBase(Type, QStringLiteral(Title)) {} \
    };

TRAVINE_PROPERTY_PANEL(PointPropertyPanel, 1, "点属性")
TRAVINE_PROPERTY_PANEL(LinePropertyPanel, 2, "线属性")
TRAVINE_PROPERTY_PANEL(RectanglePropertyPanel, 3, "矩形属性")
TRAVINE_PROPERTY_PANEL(PolylinePropertyPanel, 4, "多段线属性")
TRAVINE_PROPERTY_PANEL(PolygonPropertyPanel, 5, "多边形属性")
TRAVINE_PROPERTY_PANEL(OvalPropertyPanel, 6, "椭圆属性")
TRAVINE_PROPERTY_PANEL(CirclePropertyPanel, 7, "圆属性")
TRAVINE_PROPERTY_PANEL(AnnulusPropertyPanel, 8, "圆环属性")
TRAVINE_PROPERTY_PANEL(SectorPropertyPanel, 9, "扇形属性")
TRAVINE_PROPERTY_PANEL(GroupPropertyPanel, 11, "组合属性")

#undef TRAVINE_PROPERTY_PANEL
