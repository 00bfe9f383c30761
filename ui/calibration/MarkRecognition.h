#pragma once
// MarkRecognition: finding marks in an image on OpenCV with one setting of the automatic mark
// recognition (contour search and/or template matching), and the Qt image of an OpenCV matrix.

#include "jobs/MarkAutoOpenCVSetting.h"

#include <QImage>
#include <QString>

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace MarkRecognition {

using Setting = Travine::STRUCT_MARK_AUTO_OPENCV_SETTING;

// Finds marks in the image at imagePath (UTF-8; a bare name lies in the setting's folder)
// with the setting: Gaussian blur (kernel odd, capped at the scene's smaller side), Otsu
// binarisation (marks are bright; where Otsu's threshold splits the background's noise, as
// on a large scan with a small mark, Otsu's method over the levels past the background's
// peak), then contour search and/or template matching. The contour search takes only what
// lies more than six background deviations above the background (the median grey, the
// deviation from the median absolute deviation, at least half a level), so a flat picture or
// one of noise alone gives no contour; marks must cover less than half the picture. A noisy
// picture is smoothed once more (5 x 5) for the contour search, which keeps a mark's centre.
// (Scores
// normalised so the best location scores 1; peaks searched from max(threshold, 0.5) among
// the locations whose raw correlation reaches m_dTemplateMinCorrelation, so a picture
// without a mark need not give one; boxes kept by non-maximum suppression at 0.5, see
// suppressOverlappingMatches.) With both searches on, a contour
// rectangle is reported once for every template match whose rounded centre lies less than
// 4 pixels away in x and in y.
//
// True when at least one rectangle is reported: x, y are then the first one's centre,
// truncated, and result receives them all. With the contour search on, the mark reported is
// the largest rectangle that passed the size check (a speck, pad or scratch is smaller than the
// mark, wherever it lies); nearness to the picture's middle decides only between rectangles of
// like size (within a third of each other), which come first, nearest the middle first; two
// of like size apart but equally near the middle (within 2 px) are refused with the message
// "图像中有多个标记". A cross-shaped contour's rectangle is centred on its arms' crossing, so
// dust touching an arm does not move it. Otherwise x = y = -1 and result is untouched.
// image receives the scene as read (BGR); contours the contours that passed the size filter,
// contourRects one rectangle per accepted contour, templateRects the kept template matches
// (best first). message becomes "模板文件加载失败" when template matching is on and the
// template or the scene cannot be read; otherwise it is left alone. A template scale or
// size that cannot be matched (scale not above 0, template under one pixel or larger than
// the scene) gives no template matches. No exception leaves: an OpenCV error is logged and
// gives false. Each candidate score at or above the peak threshold is printed to stdout.
bool recognizeMark(QString imagePath, Setting setting, int& x, int& y, QString& message, cv::Mat& image,
                          std::vector<std::vector<cv::Point>>& contours, std::vector<cv::RotatedRect>& result,
                          std::vector<cv::RotatedRect>& contourRects, std::vector<cv::RotatedRect>& templateRects);

// The top-left corners of the template candidates in a normalised score map, best first: the
// highest remaining score (the first in row order among equals) is taken while it is at least
// threshold, and the templateSize area from its corner down-right is then set to 0. Scores are
// appended to scores. threshold must be above 0 (the search ends because taken areas drop
// below it).
std::vector<cv::Point> searchTemplatePeaks(const cv::Mat& scoreMap, cv::Size templateSize,
                                                  double threshold, std::vector<float>& scores);

// Non-maximum suppression of template matches (upright boxes, all of one size): indices of
// the kept boxes, best first (equal scores in index order). A box scoring 0.5 or less is
// dropped; a box is kept when its intersection over union with every box kept before it is
// at most 0.5. These are the boxes OpenCV's rotated-rectangle NMS (score and overlap
// thresholds 0.5) keeps, found by comparing neighbours only, not every pair.
std::vector<std::size_t> suppressOverlappingMatches(const std::vector<cv::RotatedRect>& boxes,
                                                           const std::vector<float>& scores);

// A Qt image with its own pixels for an 8-bit matrix of one (Grayscale8), three (BGR, given as
// RGB888) or four channels (BGRA, given as ARGB32). Any other type gives a null image and a
// warning.
QImage matToQImage(const cv::Mat& mat);

}  // namespace MarkRecognition
