#pragma once
// ImageTree: the zoom levels of one write-field image in the image view. The root (id 0)
// stands for the whole field image, each child for a rectangle of its parent's image that was
// zoomed into. The images of all nodes lie side by side in one folder, ImageTree/it_<image id>
// under the program's folder: node k as k.bmp with its field-image header k.FSC.
//
// A child's id is its parent's child counter after the increment (1, 2, 3, ...), so ids are
// never reused. The operations that take an id (setChildGeometry, removeChild, zoomin,
// markImageSaved) are called on the root and address the root's children; any other id is
// refused (false, a debug line, nothing changed). Removing the current node, or a node above
// it, makes the root current.
//
// A node owns its children. No lock: the tree lives on the GUI thread; a worker that reads
// bmpPath or fscPath takes a copy of the path before it starts.

#include <QString>

#include <cstdint>
#include <map>
#include <memory>

// A child's rectangle in its parent's image, stored as given.
struct ImageTreeRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

class ImageTree {
public:
    // A root without parent, or a new child of parent: it takes the parent's next id and write-
    // field image id, and the parent owns it from then on (addChild is the usual way).
    explicit ImageTree(ImageTree* parent = nullptr);
    ~ImageTree();
    ImageTree(const ImageTree&) = delete;
    ImageTree& operator=(const ImageTree&) = delete;

    // Stores the id, makes the folder ImageTree/it_<id> under the program's folder and deletes
    // the files in it (sub-folders stay).
    void setwriteFieldImageId(int32_t id);
    int32_t writeFieldImageId() const { return m_iWriteFieldImageId; }
    // The tree's folder (empty before setwriteFieldImageId).
    QString directory() const;

    // Makes parent/sub unless it exists; parent + "/" + sub in every case.
    static QString tryMakeSubDir(const QString& parent, const QString& sub);
    // Deletes every file in the folder; sub-folders are not touched.
    static void clearDirectory(const QString& folder);

    // A new child of parent (a node of this tree) with the rectangle; its id, or -1 (with a
    // debug line) when parent is null or belongs to another tree.
    int32_t addChild(ImageTree* parent, double x, double y, double width, double height);
    // A new child of the root.
    int32_t addChild(double x, double y, double width, double height);
    bool setChildGeometry(int32_t id, double x, double y, double width, double height);
    // Frees the child with everything below it.
    bool removeChild(int32_t id);
    // Makes the child current; its has-image flag (false also when the id is refused).
    bool zoomin(int32_t id);
    // Makes the root current; true when the root has an image or was loaded from a file.
    bool backToRoot();
    // Sets the child's has-image flag (only children: the root's image counts through the
    // loaded-from-file flag).
    bool markImageSaved(int32_t id);

    // The root's loaded-from-file flag; the function-module manager sets it after it loaded the
    // image view from an FSC file.
    void setLoadedFromFile(bool loaded);
    bool loadedFromFile() const;

    int32_t currentId() const;
    bool isAtRoot() const;
    // The current node's rectangle (all zero for the root).
    ImageTreeRect currentGeometry() const;
    // folder/<current id>.bmp and folder/<current id>.FSC.
    QString bmpPath() const;
    QString fscPath() const;

    // This node's own values.
    int32_t id() const { return m_iId; }
    bool hasImage() const { return m_bHasImage; }
    ImageTreeRect geometry() const { return m_rect; }
    ImageTree* parentNode() const { return m_pParent; }
    // The root's child with that id, or null.
    ImageTree* child(int32_t id) const;

private:
    ImageTree* root();
    const ImageTree* root() const;
    // The root's child, or null with a debug line naming the caller.
    ImageTree* rootChild(int32_t id, const char* caller) const;
    bool isAncestorOrSelf(const ImageTree* node) const;

    ImageTreeRect m_rect;
    bool m_bLoadedFromFile = false;
    int32_t m_iChildCounter = 0;
    int32_t m_iId = 0;
    QString m_strFolder;
    bool m_bHasImage = false;
    int32_t m_iWriteFieldImageId = -1;
    ImageTree* m_pCurrent = nullptr;
    ImageTree* m_pParent = nullptr;
    std::map<int32_t, std::unique_ptr<ImageTree>> m_children;
};
