#pragma once
// CConversionFolder: where the files of a conversion wait until the conversion is complete. The
// jobs write their EDF and statistics files into a temporary folder beside the files they
// replace; only a conversion whose tables went in place moves them in (MoveIn), replacing the
// files of the same names and removing the stale ones the caller names. A conversion that fails
// before that discards the temporary folder, and the files in use stay as they were.
//
// A failure half-way through the moves (a rename refused, the process ended) leaves the files
// moved so far in the folder, beside old files not yet replaced, and the rest in the temporary
// folder; the caller's layer rows then say the conversion is not complete (failedJobs), so no
// exposure starts from the mixture. The next conversion into the same folder removes the
// temporary folder first (Begin) and replaces every file again. A process killed half-way
// leaves its temporary folder, named with its pid; the next start removes it
// (RemoveDeadConversionFolders).

#include <string>
#include <vector>

namespace Travine {

class CConversionFolder {
public:
    // folder: where the files belong, ending in '/'; name: the temporary folder's name in it.
    CConversionFolder(std::string folder, const std::string& name);
    ~CConversionFolder();
    CConversionFolder(const CConversionFolder&) = delete;
    CConversionFolder& operator=(const CConversionFolder&) = delete;

    // Removes what an earlier conversion left under the temporary name and makes the temporary
    // folder anew, empty. False (reason in error) when it cannot be made.
    bool Begin(std::string& error);
    // The temporary folder, ending in '/'.
    const std::string& Path() const { return m_temp; }
    const std::string& Folder() const { return m_folder; }
    // The names of the files waiting in the temporary folder, sorted.
    std::vector<std::string> Waiting() const;
    // Puts the waiting files on the disk (the jobs only write and close them): each file's data,
    // then the temporary folder, are synced, and a write-back error of a file is reported by its
    // sync. False (reason in error) when one fails: a file's data may not be on the disk, so the
    // conversion must not move it in.
    bool MakeDurable(std::string& error) const;
    // Moves every waiting file into the folder (a file of the same name is replaced at once),
    // then removes the stale files (names in the folder), then the temporary folder. False at
    // the first move that fails, with the reason in error (see above for what is left); a stale
    // file that cannot be removed is only logged.
    bool MoveIn(const std::vector<std::string>& stale, std::string& error);
    // Removes the temporary folder and what it holds.
    void Discard();

private:
    std::string m_folder;
    std::string m_temp;
    int m_tempFd = -1;  // the temporary folder, open from Begin
};

// The part of a conversion's EDF and statistics file names, and of its temporary folder's name,
// made of the cell's name (an export's: of the file's and the cell's): the name itself up to
// kMaxEdfNameBytes bytes, past that its first 64 characters, "_" and a hash of the whole
// (BoundedUtf8Name), so "<part>L<n>R<r>C<c>.edf" and ".<part>.converting-<pid>" stay within the
// file system's 255 bytes whatever the name, and long names that differ stay apart.
inline constexpr size_t kMaxEdfNameBytes = 128;
std::string EdfNamePart(const std::string& name);

// The temporary folder's name of this process's conversion into a folder, beside the files it
// is written for (name: the cell of a plain conversion, the file of an export):
// ".<name>.converting-<pid>" (savefile/Leftovers.h).
std::string ConvertingFolderName(const std::string& name);

// Removes what conversions left under root and in its subfolders, to the depth of an export's
// folder, that no live process writes: the temporary folders marked with the pid of a process
// that is gone (savefile/Leftovers.h: RemoveDeadWritersLeftovers, which removes the other dead
// writers' temporaries there too), and those earlier builds named without a pid
// (".<name>.converting", ".converting"), which only a killed conversion leaves. What they hold
// was never moved in, so nothing of it is read as a result. The number of entries removed.
size_t RemoveDeadConversionFolders(const std::string& root);

// The files of a plain conversion of the cell directly in the folder, "<cell>L<n>R<r>C<c>" with
// the extension ".edf" or ".sta", that are not among keep: what a conversion of that cell wrote
// before and no longer writes. Other files are never named.
std::vector<std::string> StaleCellFiles(const std::string& folder, const std::string& cell,
                                        const std::vector<std::string>& keep);

// Every file directly in the folder that is not among keep (an export's folder, which holds that
// export only).
std::vector<std::string> OtherFiles(const std::string& folder, const std::vector<std::string>& keep);

}  // namespace Travine
