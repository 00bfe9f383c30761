/*
 * Keeps a tree of image nodes whose shared state (the current node, the folder, the
 * loaded-from-file flag) sits on the root, so the methods that need it climb there first and
 * answer alike from any node. Operations with an id look the child up through rootChild and act on
 * what it returns. The image paths are put together from the folder and the current id, so they
 * change with zoomin, backToRoot and the removal of the current node, and lack a folder until
 * setwriteFieldImageId has run on the root.
 */
#include "ImageTree.h"

#include "MarkFileManage.h"

#include <QDebug>
#include <QDir>
#include <QFile>

// With a parent the node must come from new: the parent's map takes it into a unique_ptr that
// deletes it later. Every node points m_pCurrent at itself, but only the root's is read.
ImageTree::ImageTree(ImageTree* parent) : m_pParent(parent) {
    m_pCurrent = this;
    if (parent) {
        m_iId = ++parent->m_iChildCounter;
        m_iWriteFieldImageId = parent->m_iWriteFieldImageId;
        parent->m_children[m_iId].reset(this);
    }
}

ImageTree::~ImageTree() {
    // The children go first, while this node is still whole; each takes itself out of the map
    // it is no longer in.
    std::map<int32_t, std::unique_ptr<ImageTree>> children;
    children.swap(m_children);
    children.clear();
    if (!m_pParent)
        return;
    ImageTree* top = root();
    // The root must not keep a pointer into a subtree that is going away. If the current node lay
    // deeper, its own destructor has already run by now and moved the pointer to the root.
    if (isAncestorOrSelf(top->m_pCurrent))
        top->m_pCurrent = top;
    auto it = m_pParent->m_children.find(m_iId);
    if (it != m_pParent->m_children.end() && it->second.get() == this) {
        // release comes before erase, or the map would delete this node a second time. A node
        // freed by its parent's destructor finds no entry here, since that map was emptied first.
        it->second.release();
        m_pParent->m_children.erase(it);
    }
}

ImageTree* ImageTree::root() {
    ImageTree* node = this;
    while (node->m_pParent)
        node = node->m_pParent;
    return node;
}

const ImageTree* ImageTree::root() const {
    const ImageTree* node = this;
    while (node->m_pParent)
        node = node->m_pParent;
    return node;
}

bool ImageTree::isAncestorOrSelf(const ImageTree* node) const {
    for (; node; node = node->m_pParent) {
        if (node == this)
            return true;
    }
    return false;
}

ImageTree* ImageTree::child(int32_t id) const {
    const ImageTree* top = root();
    auto it = top->m_children.find(id);
    return it == top->m_children.end() ? nullptr : it->second.get();
}

ImageTree* ImageTree::rootChild(int32_t id, const char* caller) const {
    ImageTree* node = child(id);
    if (!node)
        qDebug() << caller << "no child of the root with id" << id;
    return node;
}

// Belongs on the root, since directory() reads the folder from there. Children copy the id when
// they are made, so existing ones keep the old one.
void ImageTree::setwriteFieldImageId(int32_t id) {
    m_iWriteFieldImageId = id;
    m_strFolder = tryMakeSubDir(ProgramDirectory(), QStringLiteral("ImageTree/it_") + QString::number(id));
    qDebug() << "ImageTree::setwriteFieldImageId: basedir = " << m_strFolder;
    // Node ids start at 1 in each tree, so files left from earlier use of this image id would bear
    // the names of new nodes.
    clearDirectory(m_strFolder);
}

QString ImageTree::directory() const {
    return root()->m_strFolder;
}

QString ImageTree::tryMakeSubDir(const QString& parent, const QString& sub) {
    return MarkFileManage::tryMakeSubDir(parent, sub, "ImageTree::tryMakeSubDir: ");
}

void ImageTree::clearDirectory(const QString& folder) {
    QDir dir(folder);
    if (!dir.exists()) {
        qWarning() << "目录不存在：" << folder;
        return;
    }
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : files) {
        const QString path = dir.filePath(name);
        QFile::remove(path);
        qDebug() << "删除文件：" << path;
    }
    qDebug() << "所有文件已删除";
}

int32_t ImageTree::addChild(ImageTree* parent, double x, double y, double width, double height) {
    if (!parent || parent->root() != root()) {
        qDebug() << "ImageTree::addChild: the parent is not a node of this tree";
        return -1;
    }
    // The raw pointer needs no delete here, because the constructor has already handed the node to
    // its parent.
    auto* node = new ImageTree(parent);
    node->m_rect = ImageTreeRect{x, y, width, height};
    return node->m_iId;
}

int32_t ImageTree::addChild(double x, double y, double width, double height) {
    return addChild(root(), x, y, width, height);
}

bool ImageTree::setChildGeometry(int32_t id, double x, double y, double width, double height) {
    ImageTree* node = rootChild(id, "ImageTree::setChildGeometry:");
    if (!node)
        return false;
    node->m_rect = ImageTreeRect{x, y, width, height};
    return true;
}

bool ImageTree::removeChild(int32_t id) {
    ImageTree* node = rootChild(id, "ImageTree::removeChild:");
    if (!node)
        return false;
    delete node;  // takes itself out of the root's children and moves the current node up
    return true;
}

// False has two meanings: the id was refused and the current node stayed, or the child became
// current but has no image yet.
bool ImageTree::zoomin(int32_t id) {
    ImageTree* node = rootChild(id, "ImageTree::zoomin:");
    if (!node)
        return false;
    root()->m_pCurrent = node;
    qDebug() << "ImageTree::zoomin:currentTree id" << node->m_iId;
    return node->m_bHasImage;
}

bool ImageTree::backToRoot() {
    ImageTree* top = root();
    top->m_pCurrent = top;
    qDebug() << "fatherTree id" << top->m_iId;
    return top->m_bHasImage || top->m_bLoadedFromFile;
}

bool ImageTree::markImageSaved(int32_t id) {
    ImageTree* node = rootChild(id, "ImageTree::markImageSaved:");
    if (!node)
        return false;
    node->m_bHasImage = true;
    return true;
}

void ImageTree::setLoadedFromFile(bool loaded) {
    root()->m_bLoadedFromFile = loaded;
}

bool ImageTree::loadedFromFile() const {
    return root()->m_bLoadedFromFile;
}

int32_t ImageTree::currentId() const {
    return root()->m_pCurrent->m_iId;
}

bool ImageTree::isAtRoot() const {
    const ImageTree* top = root();
    return top->m_pCurrent == top;
}

ImageTreeRect ImageTree::currentGeometry() const {
    return root()->m_pCurrent->m_rect;
}

QString ImageTree::bmpPath() const {
    // With image id 7 and child 2 current the path ends in ImageTree/it_7/2.bmp; at the root the
    // name is 0.bmp.
    return directory() + QLatin1Char('/') + QString::number(currentId()) + QStringLiteral(".bmp");
}

QString ImageTree::fscPath() const {
    return directory() + QLatin1Char('/') + QString::number(currentId()) + QStringLiteral(".FSC");
}
