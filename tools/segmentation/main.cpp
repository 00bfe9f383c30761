// ZRGeomSeg: the segmentation tool's program entry.
#include <QApplication>

#include <string>

#include "GeomSegCommon.h"
#include "MainWinView.h"
#include "db/ZRDBLib.h"

int main(int argc, char** argv) {
    // The library log first (every level), and the db folder that holds the project index and
    // the layer databases; both folders are made beside the program when missing.
    GeomSegLogger::Instance().Open(ZRDBLib::MakeDbPath("log", "ZRGeomSeg.log"), 0);
    const std::string indexPath = ZRDBLib::MakeDbPath("db", "DBIndex.db");
    ZRLOG(1, "ZRGeomSeg starts; project index " + indexPath);

    QApplication app(argc, argv);
    MainWinView window;
    window.show();
    return app.exec();
}
