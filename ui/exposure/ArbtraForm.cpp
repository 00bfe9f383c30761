/*
 * Reads a curve file line by line, draws its points into an image and then recolours them frame by
 * frame as exposure reports come in. loadFile takes lines from BoundedLineReader, turns them into
 * points with parsePoint and previewPoint, and collects them in m_frames. Sending passes the path,
 * frame size and point count to the relay, not the parsed points. Reports then walk m_frames by
 * the counter m_iDoneFrames, so loading must come before sending. m_bLoading keeps a load from
 * being interrupted while it lets pending events run.
 */
#include "exposure/ArbtraForm.h"

#include "PromptService.h"
#include "shell/EventDispatch.h"
#include "shell/MarkFileManage.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>

namespace {

// Carriage return counts as blank, so lines from files with CR LF endings parse like the others.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A whole part as a decimal 32-bit integer, with an optional sign.
bool ReadInt(std::string_view part, int32_t* value)
{
    // std::from_chars accepts a minus sign but no plus, so the plus is removed by hand. Without
    // the second test "+-5" would then pass as -5.
    if (!part.empty() && part.front() == '+') {
        part.remove_prefix(1);
        if (!part.empty() && part.front() == '-')
            return false;
    }
    const char* last = part.data() + part.size();
    const auto r = std::from_chars(part.data(), last, *value, 10);
    // Both tests are needed: "12a" converts but stops before the end, while "2147483648" is used
    // up whole but reports out of range. An empty part fails with an error code.
    return r.ec == std::errc() && r.ptr == last;
}

// Reads a file line by line, never holding more than the limit of one line: the rest of a
// longer line is read past in pieces and the line reported as too long.
class BoundedLineReader {
public:
    // Two bytes beyond the limit leave room for the line feed and for the terminating zero that
    // QFile::readLine writes.
    BoundedLineReader(QFile& file, int limit) : m_file(file), m_buffer(size_t(limit) + 2) {}

    // The next line without its end; false at the end of the file or on a read error.
    bool next(std::string_view* line, bool* tooLong)
    {
        const qint64 n = m_file.readLine(m_buffer.data(), qint64(m_buffer.size()));
        if (n <= 0)
            return false;
        size_t length = size_t(n);
        // With a limit of 4096 the buffer has 4098 bytes and one read returns at most 4097. A line
        // of 4096 bytes plus its line feed just fits; 4097 bytes without a line feed mean the line
        // is too long. The last line of a file may be shorter and have no line feed.
        const bool ended = m_buffer[length - 1] == '\n';
        *tooLong = !ended && length == m_buffer.size() - 1;
        if (*tooLong) {
            // Read past the rest of the line.
            for (;;) {
                const qint64 more = m_file.readLine(m_buffer.data(), qint64(m_buffer.size()));
                if (more <= 0 || m_buffer[size_t(more) - 1] == '\n')
                    break;
            }
            *line = std::string_view();
            // A line that is too long still returns true, with an empty view, so the caller goes
            // on with the next line.
            return true;
        }
        if (ended)
            --length;
        *line = std::string_view(m_buffer.data(), length);
        // The view points into m_buffer and is valid only until the next call.
        return true;
    }

private:
    QFile& m_file;
    std::vector<char> m_buffer;
};

// Width 3 with a square cap makes a single drawPoint a small visible square instead of one pixel.
QPen FramePen(const QColor& color)
{
    return QPen(QBrush(color), 3, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

QPoint PixelOf(const ArbtraForm::PreviewPoint& p)
{
    // Positions far outside the preview are clipped by the painter; only keep them in int range.
    auto clampToInt = [](float v) {
        // Converting a float outside int's range is undefined in C++; 1e9 lies well within the
        // limit of about 2.1e9.
        constexpr float kFar = 1.0e9f;
        return int(std::clamp(v, -kFar, kFar));
    };
    return QPoint(clampToInt(p.x), clampToInt(p.y));
}

}  // namespace

ArbtraForm::ArbtraForm(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("任意曲线曝光"));
    resize(538, 584);

    m_lblImg = new QLabel(this);
    m_lblImg->setObjectName(QStringLiteral("lblImg"));
    m_lblImg->setFixedSize(kPreviewSize, kPreviewSize);
    m_btnOpen = new QPushButton(QStringLiteral("打开文件"), this);
    m_btnOpen->setObjectName(QStringLiteral("btnOpenArbtraFile"));
    m_btnSend = new QPushButton(QStringLiteral("曝光任意曲线"), this);
    m_btnSend->setObjectName(QStringLiteral("btnSendArbtraParam"));
    m_lblBottom = new QLabel(this);
    m_lblBottom->setObjectName(QStringLiteral("lblBottom"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_btnOpen);
    buttons->addWidget(m_btnSend);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(13, 4, 13, 4);
    layout->setSpacing(4);
    layout->addWidget(m_lblImg);
    layout->addLayout(buttons);
    layout->addWidget(m_lblBottom);
    // Connects the on_<object name>_<signal> slots, so the buttons must already exist as children
    // and carry their names. Renaming one without its slot breaks the connection.
    QMetaObject::connectSlotsByName(this);

    m_lblBottom->clear();
    EventDispatch::instance()->setArbtraExposureListener(this);
    // The default connection type compares threads at emit time, so an emit from a kernel thread
    // is queued and the slot runs in the form's own thread.
    connect(this, &ArbtraForm::sigArbtraExposureOver, this, &ArbtraForm::slotArbtraExposureOver);
}

ArbtraForm::~ArbtraForm()
{
    // Under the relay's delivery lock: once this returns no kernel thread is inside this form.
    EventDispatch::instance()->removeArbtraExposureListener(this);
    m_frames.clear();
}

void ArbtraForm::ArbtraExposureOverEvent(bool succeed, int currentFrame)
{
    emit sigArbtraExposureOver(succeed, currentFrame);
}

// Splits at runs of blanks: "10 -20 5" gives {10, -20, 5}, while "1 2", "1 2 3 4" and an empty
// line give nullopt.
std::optional<std::array<int32_t, 3>> ArbtraForm::parsePoint(std::string_view line)
{
    std::array<int32_t, 3> values{};
    size_t count = 0;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && IsBlank(line[pos]))
            ++pos;
        if (pos >= line.size())
            break;
        const size_t start = pos;
        while (pos < line.size() && !IsBlank(line[pos]))
            ++pos;
        // The count is tested first, so a fourth part is refused before values would be indexed
        // past its end.
        if (count == values.size() || !ReadInt(line.substr(start, pos - start), &values[count]))
            return std::nullopt;
        ++count;
    }
    if (count != values.size())
        return std::nullopt;
    return values;
}

ArbtraForm::PreviewPoint ArbtraForm::previewPoint(int32_t x, int32_t y, int32_t z, int width, int height)
{
    PreviewPoint p;
    // The range -32767 to 32768 spans 65535 steps. For width 512, x = 0 gives 32767 * 512 / 65535,
    // about 255.996, and x = 32768 gives 512. y is subtracted from the height because pixel rows
    // count downwards.
    p.x = float((int64_t(x) + 32767) * width) / 65535.0f;
    p.y = float(height) - float((int64_t(y) + 32767) * height) / 65535.0f;
    p.z = z;
    return p;
}

void ArbtraForm::on_btnOpenArbtraFile_clicked()
{
    if (m_bLoading)
        return;
    const QString path = PromptService::instance().openFileName(
        this, QStringLiteral("选择任意曲线文件"), ProgramDirectory() + QStringLiteral("/Dest/"),
        QStringLiteral("文本文件 (*.txt)"));
    if (path.isEmpty())
        return;
    loadFile(path);
}

void ArbtraForm::loadFile(const QString& path)
{
    QFile file(path);
    // Nothing has been reset yet, so a file that cannot be opened leaves the previously loaded
    // curve usable.
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("错误"),
                                          QStringLiteral("无法打开文件"));
        return;
    }
    setLoading(true);

    m_preview = QImage(m_lblImg->size(), QImage::Format_ARGB32_Premultiplied);
    m_preview.fill(Qt::white);
    m_iPointCount = 0;
    m_frames.clear();
    m_iDoneFrames = 0;
    std::vector<PreviewPoint> frame;
    bool header = true;
    const int width = m_preview.width();
    const int height = m_preview.height();

    BoundedLineReader reader(file, kMaxLineBytes);
    // One painter per frame; it ends before pending events run, as a report paints the same picture.
    std::optional<QPainter> painter;
    std::string_view line;
    bool tooLong = false;
    while (reader.next(&line, &tooLong)) {
        // Lines up to and including the first one starting with "----" are skipped. Without such a
        // line no point is read, and sending is later refused for a point count of 0.
        if (header) {
            if (!tooLong && line.substr(0, 4) == "----")
                header = false;
        } else if (!tooLong) {
            if (const auto values = parsePoint(line)) {
                const PreviewPoint p = previewPoint((*values)[0], (*values)[1], (*values)[2], width, height);
                frame.push_back(p);
                if (!painter) {
                    painter.emplace(&m_preview);
                    painter->setPen(FramePen(Qt::red));
                }
                painter->drawPoint(PixelOf(p));
                ++m_iPointCount;
            }
        }
        // A frame closes when it is full or the file ends, so 2000 points give frames of 900, 900
        // and 200.
        if (int(frame.size()) >= m_iFrameSize || file.atEnd()) {
            painter.reset();
            m_frames.push_back(std::move(frame));
            // A moved-from vector has no guaranteed content, so it is explicitly made empty for
            // the next frame.
            frame = {};
            showPreview();
            // Queued exposure reports can run in here and use m_frames and m_preview, which is why
            // the frame is stored and the painter ended beforehand.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            m_lblBottom->setText(QStringLiteral("已读取 %1 点").arg(m_iPointCount));
        }
    }
    painter.reset();
    file.close();
    m_lblBottom->setText(QStringLiteral("共 %1 点，%2 帧").arg(m_iPointCount).arg(m_frames.size()));
    m_strCurveFilePath = path;
    showPreview();
    setLoading(false);
}

void ArbtraForm::on_btnSendArbtraParam_clicked()
{
    if (m_bLoading)
        return;
    if (m_iPointCount > 0 && !m_strCurveFilePath.isEmpty()) {
        // Reports paint the frame at this index, so a new send has to start from 0.
        m_iDoneFrames = 0;
        (void)EventDispatch::instance()->ArbtraExposureFile(m_strCurveFilePath.toStdString(), m_iFrameSize,
                                                            m_iPointCount);
        return;
    }
    PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                      QStringLiteral("请选择正确的文件"));
}

// Progress is counted here and not taken from the report's frame number. With three frames,
// successful reports 1 to 3 paint frames 0 to 2; a fourth shows the completion box and resets the
// counter.
void ArbtraForm::slotArbtraExposureOver(bool abSucceed, int /*aiCurrentFrame*/)
{
    if (m_frames.empty() || m_iDoneFrames >= int(m_frames.size())) {
        PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("完成"),
                                          QStringLiteral("所有帧已完成"));
        m_iDoneFrames = 0;
        return;
    }
    // The counter stays as it is, so the next successful report paints this same frame.
    if (!abSucceed) {
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("异常"),
                                          QStringLiteral("曝光发生异常,曝光未完成"));
        return;
    }
    {
        // The painter's scope ends before showPreview converts the image it draws on.
        QPainter painter(&m_preview);
        painter.setPen(FramePen(Qt::green));
        for (const PreviewPoint& p : m_frames[size_t(m_iDoneFrames)])
            painter.drawPoint(PixelOf(p));
    }
    showPreview();
    m_lblBottom->setText(QStringLiteral("已完成帧 %1/%2").arg(m_iDoneFrames + 1).arg(m_frames.size()));
    ++m_iDoneFrames;
}

void ArbtraForm::showPreview()
{
    // The label holds a converted copy, so changes to m_preview become visible only after another
    // call.
    m_lblImg->setPixmap(QPixmap::fromImage(m_preview));
}

void ArbtraForm::setLoading(bool loading)
{
    m_bLoading = loading;
    m_btnOpen->setEnabled(!loading);
    m_btnSend->setEnabled(!loading);
}

void ArbtraForm::closeEvent(QCloseEvent* event)
{
    if (m_bLoading) {
        // Ignoring the event keeps the dialog open; if it were deleted during a load, loadFile
        // would resume on a destroyed object.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ArbtraForm::reject()
{
    // Escape and the modal run's end come here; a load under way finishes first.
    if (!m_bLoading)
        QDialog::reject();
}
