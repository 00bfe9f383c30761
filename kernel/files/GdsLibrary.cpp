/*
 * Collects uniquely named structures in insertion order and hands them to the writer as one body.
 * The name index only answers whether a name is held, so it is emptied together with the list.
 */
#include "files/GdsLibrary.h"

namespace Travine {

bool GdsLibrary::CreateFile(const std::string& path)
{
    m_writer = std::make_unique<GdsRecordWriter>();
    m_writer->SetCopyList(m_copyPaths);
    return m_writer->Open(path);
}

void GdsLibrary::AddStructure(GdsStructure structure)
{
    if (m_nameIndex.count(structure.Name))
        return;
    m_nameIndex[structure.Name] = m_structures.size();
    m_structures.push_back(std::move(structure));
}

void GdsLibrary::AppendBody(bool writeBegin, bool writeEnd)
{
    if (m_writer)
        m_writer->AppendBody(m_structures, writeBegin, writeEnd);
}

void GdsLibrary::Reset()
{
    m_structures.clear();
    m_nameIndex.clear();
}

}  // namespace Travine
