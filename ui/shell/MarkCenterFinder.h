#pragma once
// MarkCenterFinder: finds the centre of a cross-shaped mark in a scanned picture. The picture
// is read with OpenCV, turned grey and smoothed (bilateral filter); the vertical and the
// horizontal arm are found as the symmetry centres of the grey-value gradient along rows and
// along columns. The result is a pixel position: x the column, y the row.
//
// The picture must be square and at least 10 pixels high; anything else, a file that cannot be
// read and a centre outside the picture give false with x = y = -1.
//
// The analysis touches no widget and may run on a worker thread; analyses on one record run
// one at a time. Read x and y after analyseImage has returned.

#include <QString>

#include <cstdint>
#include <mutex>
#include <vector>

namespace cv {
class Mat;
}

class MarkCenterFinder {
public:
    // The record the image view shares with its search thread, created on first use.
    static MarkCenterFinder& instance();

    double x = -1.0;   // centre column in pixels; -1 when none was found
    double y = -1.0;   // centre row in pixels; -1 when none was found
    int32_t rows = 0;  // height of the last analysed picture
    int32_t cols = 0;  // width of the last analysed picture

    // Analyses the picture at path (UTF-8 path, read in colour): fills x, y, rows and cols;
    // true when a centre inside the picture was found.
    bool analyseImage(const QString& path);

    // The smallest i whose S(i) = sum over k = 0 .. min(i, n-1-i) of D[i-k] * D[i+k] is the
    // least; -1 for an empty profile. At the middle of a bright or dark line the gradient
    // changes sign, so S is most negative there.
    static int symmetryCenter(const std::vector<double>& gradient);
    // Central differences of a profile (one-sided at the two ends); n entries for n values.
    static std::vector<double> gradient(const std::vector<double>& values);
    // Appends the first filtered.rows values of a column of an 8-bit one-channel picture, from
    // the top; nothing for a column outside it.
    static void columnValues(const cv::Mat& filtered, int column, std::vector<double>& values);
    // The same for a row, its first n values from the left.
    static void rowValues(const cv::Mat& filtered, int row, int n, std::vector<double>& values);

private:
    std::mutex m_analysing;
};

// Runs the analysis when the setting MarkAdjustType ([ScanImage] of System.ini) is 1 and returns
// 1 when a centre was found, else 0. Any other MarkAdjustType is returned as it is, without
// analysing; x and y keep their values.
int findMarkCenterInImage(MarkCenterFinder& finder, const QString& path);
