// The machine locks key on the machine the settings drive, not on their text: two spellings of
// one pattern generator, one Galil or ACS controller, one serial line give one lock name; two
// machines give two.
#include "foundation/SystemConfig.h"
#include "shell/TravineApp.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Writes a settings text to System.ini in a temporary folder, has CSystemConfig read it and passes
// the result to MachineLockNames; the first test compares the names from two such texts. The two
// text builders each switch one kind of hardware on and the other off, so a text gives exactly one
// name. Serial cases need a line that exists, which a pseudo-terminal supplies. The second test
// asks for the lock folder under two TMPDIR values and two program folders.
std::vector<std::string> NamesOf(const std::string& ini)
{
    travine::test::TempDir dir("machinelock");
    dir.writeFile("System/System.ini", ini);
    Travine::CSystemConfig config;
    config.ReadSystemIni(dir.dirText());
    return MachineLockNames(config);
}

std::string PatternGenerator(const std::string& ip, int port = 6000)
{
    return "[ServerInfo]\nIP=" + ip + "\nPort=" + std::to_string(port) +
           "\nOpenNetworkModel=1\n[Workstage]\nOpenWorkstageModel=0\n";
}

// The type picks the section, so it must be 1 to 3: type 2 writes Type=2 and then [KDT105]. The
// keys come last because they belong to that section, and each must end its own line.
std::string Stage(int type, const std::string& keys)
{
    static const char* const kSections[] = {"", "PPX50", "KDT105", "ACSPL"};
    return "[ServerInfo]\nOpenNetworkModel=0\n[Workstage]\nOpenWorkstageModel=1\nType=" + std::to_string(type) + "\n[" +
           kSections[type] + "]\nOpenModel=1\n" + keys;
}

// A pseudo-terminal's slave path, held open for the case.
class Pty {
public:
    // If a step fails, the path stays empty, and the test asserts on that before using it.
    Pty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        // The slave cannot be opened until grantpt and unlockpt have succeeded, so the name is
        // asked for last.
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0 &&
            ::ptsname_r(m_master, name, sizeof name) == 0)
            m_path = name;
    }
    ~Pty()
    {
        // Closing the master takes the slave's path away, so the object must outlive every
        // comparison that names it.
        if (m_master >= 0) ::close(m_master);
    }
    const std::string& path() const { return m_path; }

private:
    int m_master = -1;
    std::string m_path;
};

TEST(MachineLockTest, OneMachineInAnySpellingGivesOneLock)
{
    Pty pty, other;
    ASSERT_FALSE(pty.path().empty());
    // The substr(9) below drops exactly these nine characters: /dev/pts/4 becomes /dev//pts/4.
    ASSERT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();
    const std::string doubled = "/dev//pts/" + pty.path().substr(9);
    travine::test::TempDir links("machinelock-links");
    const std::filesystem::path link = links.path() / "by-id-stage";
    std::filesystem::create_symlink(pty.path(), link);

    const struct {
        const char* name;
        std::string a, b;
        bool same;
    } cases[] = {
        {"0.0.0.0 and 127.0.0.1", PatternGenerator("0.0.0.0"), PatternGenerator("127.0.0.1"), true},
        {"127.0.0.2 and 127.0.0.1", PatternGenerator("127.0.0.2"), PatternGenerator("127.0.0.1"), true},
        {"127.1 and 127.0.0.1", PatternGenerator("127.1"), PatternGenerator("127.0.0.1"), true},
        {"0x7f.0.0.1 and 127.0.0.1", PatternGenerator("0x7f.0.0.1"), PatternGenerator("127.0.0.1"), true},
        {"::1 and 127.0.0.1", PatternGenerator("::1"), PatternGenerator("127.0.0.1"), true},
        {"localhost and 127.0.0.1", PatternGenerator("localhost"), PatternGenerator("127.0.0.1"), true},
        {"another port", PatternGenerator("127.0.0.1", 6001), PatternGenerator("127.0.0.1"), false},
        {"another host", PatternGenerator("10.0.0.7"), PatternGenerator("127.0.0.1"), false},
        {"Galil 0.0.0.0:23 and 127.0.0.1", Stage(2, "IP=0.0.0.0:23\n"), Stage(2, "IP=127.0.0.1\n"), true},
        {"Galil on two ports", Stage(2, "IP=127.0.0.1:24\n"), Stage(2, "IP=127.0.0.1\n"), false},
        {"Galil's port with a leading zero", Stage(2, "IP=127.0.0.1:033759\n"), Stage(2, "IP=127.0.0.1:33759\n"),
         true},
        {"ACS 0.0.0.0 and 127.0.0.1", Stage(3, "IP=0.0.0.0\nPort=701\n"), Stage(3, "IP=127.0.0.1\nPort=701\n"),
         true},
        {"a doubled slash", Stage(1, "Device=" + doubled + "\n"), Stage(1, "Device=" + pty.path() + "\n"), true},
        {"a link to the line", Stage(1, "Device=" + link.string() + "\n"), Stage(1, "Device=" + pty.path() + "\n"),
         true},
        {"two lines", Stage(1, "Device=" + other.path() + "\n"), Stage(1, "Device=" + pty.path() + "\n"), false},
        {"COM1 and /dev/ttyS0", Stage(1, "COM=1\n"), Stage(1, "Device=/dev/ttyS0\n"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> a = NamesOf(c.a), b = NamesOf(c.b);
        // Checked before a[0] is read; a failure here ends the whole test, not just this case.
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        if (c.same) {
            EXPECT_EQ(a[0], b[0]);
        } else {
            EXPECT_NE(a[0], b[0]);
        }
        // A slash would split the name into several path components if it were used as a file
        // name.
        EXPECT_EQ(a[0].find('/'), std::string::npos) << a[0];
    }
}

// The machine locks lie in one folder whatever the environment: TMPDIR changes nothing.
TEST(MachineLockTest, TheLockFolderIsFixed)
{
    const char* before = std::getenv("TMPDIR");
    // Copied because the setenv calls below may invalidate the pointer getenv returned.
    const std::string saved = before ? before : "";
    ::setenv("TMPDIR", "/tmp/travine-a", 1);
    const std::string a = MachineLockFolder("/opt/travine/app/");
    ::setenv("TMPDIR", "/var/tmp/travine-b", 1);
    const std::string b = MachineLockFolder("/srv/other/app/");
    // An unset TMPDIR is unset again rather than left empty, so later tests see the environment as
    // it was.
    if (before) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    EXPECT_EQ(a, b);
    // The exact path is expected only where /run/lock is writable; elsewhere only the equality
    // counts.
    if (::access("/run/lock", W_OK) == 0) EXPECT_EQ(a, "/run/lock/travine");
}

}  // namespace
