/*
 * Finds the centre of a mark with two crossing arms from the mirror symmetry of grey profiles.
 * analyseImage smooths the picture, takes a rough arm position from the first row and the first
 * column, then averages the symmetry centres over a tenth of the lines in each direction, away
 * from the other arm. The result stays in x and y, which are -1 after a failure; a mutex lets one
 * analysis run at a time.
 */
#include "MarkCenterFinder.h"

#include "interface/SystemConfigInterface.h"

#include <QDebug>
#include <QFile>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <iostream>

namespace {

// The band of c lines in the half of the picture away from the arm at position arm.
int bandStart(int arm, int extent, int c) {
    return arm > extent / 2 - 1 ? 0 : extent - c;
}

}  // namespace

MarkCenterFinder& MarkCenterFinder::instance() {
    static MarkCenterFinder s_instance;
    return s_instance;
}

std::vector<double> MarkCenterFinder::gradient(const std::vector<double>& values) {
    const size_t n = values.size();
    std::vector<double> d(n, 0.0);
    if (n < 2)
        return d;
    d[0] = values[1] - values[0];
    d[n - 1] = values[n - 1] - values[n - 2];
    for (size_t i = 1; i + 1 < n; ++i)
        d[i] = values[i + 1] - values[i - 1];
    return d;
}

// Around a mirror centre the gradient changes sign, so products of opposite values are negative
// and the least sum marks the centre. The profile 0, 0, 10, 10, 10, 0, 0 has the gradient 0, 10,
// 10, 0, -10, -10, 0; its sum at index 3 is -200, at the others 0 or more. A flat profile gives 0,
// an empty one -1.
int MarkCenterFinder::symmetryCenter(const std::vector<double>& d) {
    const int n = static_cast<int>(d.size());
    int best = -1;
    double least = 0.0;
    for (int i = 0; i < n; ++i) {
        const int reach = std::min(i, n - 1 - i);
        // Four running sums break the chain of dependent additions. Gradients of 8-bit profiles
        // are integers whose sums stay far below 2^53, so the order changes nothing.
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        int k = 0;
        for (; k + 3 <= reach; k += 4) {
            s0 += d[i - k] * d[i + k];
            s1 += d[i - k - 1] * d[i + k + 1];
            s2 += d[i - k - 2] * d[i + k + 2];
            s3 += d[i - k - 3] * d[i + k + 3];
        }
        for (; k <= reach; ++k)
            s0 += d[i - k] * d[i + k];
        const double s = (s0 + s1) + (s2 + s3);
        if (best < 0 || s < least) {
            best = i;
            least = s;
        }
    }
    return best;
}

// Appends, and adds nothing for a column outside the picture, so callers clear values between
// profiles.
void MarkCenterFinder::columnValues(const cv::Mat& filtered, int column, std::vector<double>& values) {
    if (column < 0 || column >= filtered.cols)
        return;
    values.reserve(values.size() + filtered.rows);
    for (int r = 0; r < filtered.rows; ++r)
        values.push_back(filtered.at<uchar>(r, column));
}

void MarkCenterFinder::rowValues(const cv::Mat& filtered, int row, int n, std::vector<double>& values) {
    if (row < 0 || row >= filtered.rows)
        return;
    const uchar* line = filtered.ptr<uchar>(row);
    const int count = std::min(n, filtered.cols);
    values.insert(values.end(), line, line + count);
}

bool MarkCenterFinder::analyseImage(const QString& path) {
    std::lock_guard<std::mutex> lock(m_analysing);
    const cv::Mat picture = cv::imread(QFile::encodeName(path).toStdString(), cv::IMREAD_COLOR);
    if (picture.empty()) {
        x = y = -1.0;
        return false;
    }
    x = y = 0.0;
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    rows = grey.rows;
    cols = grey.cols;

    qDebug() << "灰度图像宽度: " << cols << " 灰度图像高度: " << rows;
    qDebug() << "通道数: " << grey.channels();
    for (int r = 0; r < rows; r += 10)
        for (int c = 0; c < cols; c += 10)
            qDebug().nospace() << "像素点 (" << c << "," << r << "): " << grey.at<uchar>(r, c);

    // Every profile is read with the height as its length, and the bands need c = rows / 10
    // lines: other pictures have no usable centre.
    if (rows < 10 || rows != cols) {
        qDebug() << "MarkCenterFinder::analyseImage: the picture is not square or less than 10 pixels high:" << cols
                 << "x" << rows;
        x = y = -1.0;
        return false;
    }

    cv::Mat filtered;
    // Evens out noise but keeps edges, on which the gradients rest.
    cv::bilateralFilter(grey, filtered, 3, 50, 50, cv::BORDER_DEFAULT);

    const int n = rows;
    std::vector<double> values;
    rowValues(filtered, 0, n, values);
    const int a = symmetryCenter(gradient(values));
    values.clear();
    columnValues(filtered, 0, values);
    const int b = symmetryCenter(gradient(values));

    const int c = rows / 10;
    // b is the row of the horizontal arm, so the rows read for x come from the other half; a does
    // the same for the columns read for y.
    const int rowBand = bandStart(b, rows, c);
    const int columnBand = bandStart(a, cols, c);

    double sumX = 0.0;
    for (int r = rowBand; r < rowBand + c; ++r) {
        values.clear();
        rowValues(filtered, r, n, values);
        sumX += symmetryCenter(gradient(values));
    }
    double sumY = 0.0;
    for (int col = columnBand; col < columnBand + c; ++col) {
        values.clear();
        columnValues(filtered, col, values);
        sumY += symmetryCenter(gradient(values));
    }
    // The mean gives fractions of a pixel: 15 rows at 100 and 5 at 101 make 2005 / 20 = 100.25.
    x = sumX / c;
    y = sumY / c;

    if (x < 0 || x >= rows || y < 0 || y >= cols) {
        x = y = -1.0;
        return false;
    }
    std::cout << "x: " << x << std::endl;
    std::cout << "y: " << y << std::endl;
    return true;
}

int findMarkCenterInImage(MarkCenterFinder& finder, const QString& path) {
    const int type = Travine::CTravineSystemConfigInterface::GetInstance()->GetMarkAdjustType();
    // Another type is handed back as it is, without reading the picture or touching the finder's x
    // and y.
    if (type != 1)
        return type;
    return finder.analyseImage(path) ? 1 : 0;
}
