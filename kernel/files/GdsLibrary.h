#pragma once
// GdsLibrary: the in-memory library a producer fills structure by structure and writes
// through its GdsRecordWriter. Producer cycle: CreateFile; per body AddStructure, AppendBody,
// Reset; at the end GetWriter()->AppendEnd (or Abandon on failure).

#include "gdsii/GdsRecordWriter.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

class GdsLibrary {
public:
    // Makes a new writer with the library's copy list and opens path with it.
    bool CreateFile(const std::string& path);

    // Appends the structure unless one of the same name is held (then it is dropped).
    void AddStructure(GdsStructure structure);

    // Writes the held structures as one body (see GdsRecordWriter::AppendBody).
    void AppendBody(bool writeBegin, bool writeEnd);

    // Empties the structure list; the copy list and the writer stay.
    void Reset();

    void SetCopyList(std::vector<std::string> paths) { m_copyPaths = std::move(paths); }
    GdsRecordWriter* GetWriter() { return m_writer.get(); }
    const std::vector<GdsStructure>& GetStructures() const { return m_structures; }

private:
    std::vector<GdsStructure> m_structures;
    std::map<std::string, size_t> m_nameIndex;
    std::vector<std::string> m_copyPaths;
    std::unique_ptr<GdsRecordWriter> m_writer;
};

}  // namespace Travine
