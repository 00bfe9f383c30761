#pragma once
// STRUCT_MARK_AUTO_OPENCV_SETTING: one setting of the automatic mark recognition (template
// matching and contour search on OpenCV). The settings panel keeps a list of them and one in
// use; a batch task carries a copy. Texts are UTF-8; file paths are either full paths or bare
// file names inside the setting's folder <program folder>/Dest/Auto_Adjust/<uuid>/.
//
// The defaults below are those of a record built from nothing (also the meta-type's default
// construction); the panel's "new setting" and the JSON readers have their own starting values.

#include <QMetaType>

#include <cstdint>
#include <string>

namespace Travine {

struct STRUCT_MARK_AUTO_OPENCV_SETTING {
    std::string uuid;                 // id of the setting and name of its folder; empty: none yet
    std::string m_strSettingName;     // name shown in the settings list
    bool m_bIsTemplate = false;       // template matching on
    double m_dTemplateScale = 1.0;    // factor on the template's width and height before matching
    std::string m_strTemplateFilePath;  // template image: full path or bare name in the folder
    double m_dTemplateThreshold = 0.0;  // lowest normalised matching score accepted (0 to 1)
    // Lowest raw correlation (TM_CCOEFF_NORMED, -1 to 1) a template match needs besides the
    // normalised score: the normalised best match of a picture without any mark scores 1 too.
    double m_dTemplateMinCorrelation = 0.5;
    int32_t m_iBlurKernelSize = 5;    // Gaussian blur kernel in pixels; 0 or less: no blur
    bool m_bIsContour = false;        // contour search on
    int32_t m_iContourMinWidth = 0;   // a contour's width and height must both exceed this (pixels)
    int32_t m_iContourType = 1;       // 1 upright bounding rectangle, 2 minimum-area rectangle
    std::string m_strTestPath;        // test image: full path or bare name in the folder

    bool operator==(const STRUCT_MARK_AUTO_OPENCV_SETTING&) const = default;
};

}  // namespace Travine

Q_DECLARE_METATYPE(Travine::STRUCT_MARK_AUTO_OPENCV_SETTING)
