// The Debian package and what it installs: the package read back with dpkg-deb (fields, files,
// the libraries its programs need declared as dependencies), a conference of two hosts held from
// the package unpacked under a temporary root with ZEF_PATH unset, the installed commands'
// --help and --version, and the manual pages: lint clean, naming every option of the commands
// and every environment variable the programs read.
//
// The package is built once per test run by the ctest fixture "package_build" into PACKAGE_DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "devtools/audio_quality.h"
#include "korva/install_dir.h"
#include "tests/conference.h"
#include "tests/signals.h"
#include "tests/virtual_screen.h"  // Xlib last

using namespace harness;

namespace {

const std::string kName = PACKAGE_NAME, kVersion = PACKAGE_VERSION;
const fs::path kSource = SOURCE_DIR;

// Runs a shell command and returns its standard output.
std::string capture(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        out.append(buffer, n);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) found.push_back(l);
    return found;
}

std::string shellQuoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// The one package the fixture built.
fs::path packageFile() {
    std::vector<fs::path> debs;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(PACKAGE_DIR, ec))
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    if (debs.size() != 1)
        throw std::runtime_error("expected one package in " + std::string(PACKAGE_DIR) +
                                 " (built by the ctest fixture package_build), found " +
                                 std::to_string(debs.size()));
    return debs.front();
}

// A manual page rendered as plain text.
std::string rendered(const fs::path& page) {
    std::string text = capture("mandoc -Tascii -O width=200 " + shellQuoted(page));
    std::string plain;
    for (char c : text) {  // bold and underline are overstruck: "x\bx", "_\bx"
        if (c == '\b') {
            if (!plain.empty()) plain.pop_back();
        } else {
            plain += c;
        }
    }
    return plain;
}

// One section of a rendered page, from its heading to the next.
std::string section(const std::string& page, const std::string& heading) {
    std::string found;
    bool inside = false;
    for (const std::string& l : lines(page)) {
        bool isHeading = !l.empty() && l[0] >= 'A' && l[0] <= 'Z';
        if (isHeading)
            inside = l == heading;
        else if (inside)
            found += l + "\n";
    }
    return found;
}

std::vector<fs::path> manualPages() {
    std::vector<fs::path> pages;
    for (auto& e : fs::directory_iterator(kSource / "man")) {
        std::string ext = e.path().extension();
        if (ext.size() == 2 && ext[1] >= '1' && ext[1] <= '9') pages.push_back(e.path());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The string literals of a text that could name an environment variable ("ZEF_PATH", "TMPDIR").
std::vector<std::string> upperCaseLiterals(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t open = text.find('"'); open != std::string::npos;) {
        std::size_t close = text.find('"', open + 1);
        if (close == std::string::npos) break;
        std::string inside = text.substr(open + 1, close - open - 1);
        if (inside.size() >= 3 && inside[0] >= 'A' && inside[0] <= 'Z' &&
            std::all_of(inside.begin(), inside.end(), isNameCharacter))
            found.push_back(inside);
        open = text.find('"', close + 1);
    }
    return found;
}

// Environment variables the programs read through getenv, from their sources: the literal a call
// names, or else the upper-case literals on the call's line and the three before it (a loop
// over several names). A call whose variable cannot be told is reported as "?file:line".
std::set<std::string> variablesRead() {
    std::set<std::string> names;
    for (const char* dir : {"engine", "lib", "audio", "common", "korva", "recorder"}) {
        for (auto& e : fs::directory_iterator(kSource / dir)) {
            std::string ext = e.path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            std::vector<std::string> text = lines(slurp(e.path()));
            for (std::size_t i = 0; i < text.size(); ++i) {
                std::size_t call = text[i].find("getenv(");
                if (call == std::string::npos) continue;
                std::vector<std::string> named;
                if (text[i].compare(call + 7, 1, "\"") == 0) {
                    named = upperCaseLiterals(text[i].substr(call + 7));
                    named.resize(std::min<std::size_t>(named.size(), 1));
                } else {
                    std::string around;
                    for (std::size_t k = i >= 3 ? i - 3 : 0; k <= i; ++k) around += text[k] + "\n";
                    named = upperCaseLiterals(around);
                }
                if (named.empty())
                    named.push_back("?" + e.path().filename().string() + ":" +
                                    std::to_string(i + 1));
                names.insert(named.begin(), named.end());
            }
        }
    }
    return names;
}

// The words of a text made of upper-case letters, digits and underscores.
std::set<std::string> upperCaseWords(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (isNameCharacter(c)) {
            word += c;
        } else {
            if (!word.empty()) words.insert(word);
            word.clear();
        }
    }
    return words;
}

// The long options a usage text names ("--port", "--code-file").
std::set<std::string> longOptions(const std::string& text) {
    std::set<std::string> options;
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        std::size_t end = at + 2;
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '-'))
            ++end;
        if (end > at + 2 && text[at + 2] != '-') options.insert(text.substr(at, end - at));
    }
    return options;
}

// Read by the libraries the programs use rather than by their own code, and set by users.
const std::vector<std::string> kLibraryVariables = {"DISPLAY", "XENVIRONMENT", "PULSE_SERVER",
                                                    "PULSE_SINK", "PULSE_SOURCE"};

// The package that installed a file, by any of its names: merged /usr gives a library under /lib
// a second name under /usr/lib, and dpkg knows one of them.
std::string packageOwning(const fs::path& file) {
    std::vector<std::string> names = {file.string()};
    std::error_code ec;
    fs::path real = fs::canonical(file, ec);
    if (!ec) names.push_back(real.string());
    for (std::size_t i = 0, n = names.size(); i < n; ++i)
        names.push_back(names[i].rfind("/usr/", 0) == 0 ? names[i].substr(4) : "/usr" + names[i]);
    for (const std::string& name : names)
        for (const std::string& l :
             lines(capture("dpkg -S " + shellQuoted(name) + " 2>/dev/null"))) {
            std::size_t colon = l.find(": ");
            if (colon != std::string::npos && l.rfind("diversion", 0) != 0)
                return l.substr(0, l.substr(0, colon).find(':'));
        }
    return "(no package)";
}

TEST(InstallDir, IsFoundFromTheProgramFileAlone) {
    struct Row {
        const char* program;
        const char* relative;
        const char* expected;
    };
    const Row rows[] = {
        {"/usr/bin/korva", "../libexec/rqconf", "/usr/libexec/rqconf"},
        {"/tmp/root.x/usr/bin/korva", "../libexec/rqconf", "/tmp/root.x/usr/libexec/rqconf"},
        {"/opt/rq/bin/korva", "../lib/rq/", "/opt/rq/lib/rq"},
        {"/usr/local/bin/korva", "../../libexec/rqconf", "/usr/libexec/rqconf"},
        {"/korva", "../libexec/rqconf", "/libexec/rqconf"},  // ".." of the root is the root
        {"/usr/bin/korva", ".", "/usr/bin"},
        {"korva", "../libexec/rqconf", ""},  // not absolute: no place to start from
        {"bin/korva", "../libexec/rqconf", ""},
        {"", "../libexec/rqconf", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(korva::besideProgram(r.program, r.relative), r.expected)
            << r.program << " + " << r.relative;
}

class PackageTest : public ::testing::Test {
  protected:
    // The package, unpacked once for the tests of a suite.
    static void SetUpTestSuite() {
        try {
            deb = new fs::path(packageFile());
            root = new TempDir;
            run("dpkg-deb -x " + shellQuoted(*deb) + " " + shellQuoted(root->path));
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete root;
        delete deb;
        root = nullptr;
        deb = nullptr;
        problem.clear();
    }
    void SetUp() override { ASSERT_EQ(problem, ""); }

    static std::string field(const std::string& name) {
        std::string value = capture("dpkg-deb -f " + shellQuoted(*deb) + " " + name);
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    // The package's files and links, as paths below its root ("usr/bin/korva").
    static std::set<std::string> contents() {
        std::set<std::string> files;
        for (const std::string& l : lines(capture("dpkg-deb -c " + shellQuoted(*deb)))) {
            if (l.empty() || l[0] == 'd') continue;
            std::size_t at = l.find(" ./");
            if (at != std::string::npos) files.insert(l.substr(at + 3));
        }
        return files;
    }

    static std::vector<fs::path> installedCommands() {
        std::vector<fs::path> commands;
        for (auto& e : fs::directory_iterator(root->path / "usr/bin")) commands.push_back(e.path());
        std::sort(commands.begin(), commands.end());
        return commands;
    }

    static inline fs::path* deb = nullptr;
    static inline TempDir* root = nullptr;
    static inline std::string problem;
};

TEST_F(PackageTest, SaysWhatItIsToTheUser) {
    EXPECT_EQ(field("Package"), kName);
    EXPECT_EQ(field("Version"), kVersion);
    std::string architecture = capture("dpkg --print-architecture");
    EXPECT_EQ(field("Architecture") + "\n", architecture);
    EXPECT_EQ(field("Section"), "sound");
    EXPECT_NE(field("Maintainer").find('<'), std::string::npos) << field("Maintainer");
    std::string description = field("Description");
    EXPECT_NE(description.find("conference"), std::string::npos) << description;
    EXPECT_GT(lines(description).size(), 3u) << "a summary and a paragraph";
    EXPECT_EQ(deb->filename(), kName + "_" + kVersion + "_" + field("Architecture") + ".deb");
}

TEST_F(PackageTest, HoldsTheProgramsPagesAndDocumentsAndNothingElse) {
    const std::string tools = "usr/libexec/" + kName + "/", doc = "usr/share/doc/" + kName + "/";
    std::set<std::string> expected = {
        "usr/bin/korva",
        tools + "engine",
        tools + "RQaudio",
        "usr/share/man/man1/korva.1.gz",
        "usr/share/man/man1/RQaudio.1.gz",
        "usr/share/man/man8/engine.8.gz",
        doc + "README.md",
        doc + "BENCHMARKS.md",
    };
    if (fs::exists(RQRECORD_PATH)) {
        expected.insert("usr/bin/rqrecord");
        expected.insert("usr/share/man/man1/rqrecord.1.gz");
    }
    for (auto& e : fs::directory_iterator(kSource / "docs"))
        if (e.path().extension() == ".png")
            expected.insert(doc + "docs/" + e.path().filename().string());
    const std::set<std::string> files = contents();
    EXPECT_EQ(files, expected);

    for (const std::string& program :
         std::vector<std::string>{"usr/bin/korva", tools + "engine", tools + "RQaudio"}) {
        struct stat st {};
        ASSERT_EQ(stat((root->path / program).c_str(), &st), 0) << program;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << program;
        // Stripped: no debugging information left.
        EXPECT_EQ(
            capture("objdump -h " + shellQuoted(root->path / program) + " | grep -c debug_info")
                .substr(0, 1),
            "0")
            << program;
    }
    // Every page is what man/ holds, and every command on the path has one.
    for (const fs::path& page : manualPages()) {
        std::string section = page.extension().string().substr(1);
        fs::path installed =
            root->path / "usr/share/man" / ("man" + section) / (page.filename().string() + ".gz");
        if (!fs::exists(installed)) continue;  // a page of a program this build did not make
        EXPECT_TRUE(capture("gzip -dc " + shellQuoted(installed)) == slurp(page))
            << installed << " is not " << page;
    }
    for (const fs::path& command : installedCommands())
        EXPECT_TRUE(files.count("usr/share/man/man1/" + command.filename().string() + ".1.gz"))
            << command.filename() << " has no manual page";
}

TEST_F(PackageTest, DeclaresEveryLibraryItsProgramsNeed) {
    // The package named in Depends for each library a program links: what dpkg -S says holds the
    // library on this machine, found through the dynamic linker's cache.
    std::string depends = field("Depends");
    std::set<std::string> declared;
    std::istringstream items(depends);
    for (std::string item; std::getline(items, item, ',');) {
        std::istringstream words(item);
        std::string name;
        words >> name;
        declared.insert(name);
    }
    for (const char* needed : {"libgsm1", "libxm4", "libpulse0", "libc6"})
        EXPECT_TRUE(declared.count(needed)) << needed << " missing in " << depends;

    std::map<std::string, std::string> cache;  // soname -> path
    for (const std::string& l : lines(capture("ldconfig -p"))) {
        std::size_t arrow = l.find(" => ");
        if (arrow == std::string::npos) continue;
        std::istringstream w(l);
        std::string soname;
        w >> soname;
        cache.emplace(soname, l.substr(arrow + 4));
    }
    std::vector<fs::path> programs = installedCommands();
    for (auto& e : fs::directory_iterator(root->path / "usr/libexec" / kName))
        programs.push_back(e.path());
    for (const fs::path& program : programs) {
        for (const std::string& l : lines(capture("objdump -p " + shellQuoted(program)))) {
            std::istringstream w(l);
            std::string tag, soname;
            if (!(w >> tag >> soname) || tag != "NEEDED") continue;
            ASSERT_TRUE(cache.count(soname)) << soname;
            std::string owner = packageOwning(cache[soname]);
            EXPECT_TRUE(declared.count(owner))
                << program.filename() << " needs " << soname << " of " << owner
                << ", not in Depends: " << depends;
        }
    }
}

TEST_F(PackageTest, InstalledCommandsTellTheirUsageAndVersion) {
    auto commands = installedCommands();
    ASSERT_FALSE(commands.empty());
    for (const fs::path& command : commands) {
        std::string name = command.filename();
        Process version(command, {"--version"});
        EXPECT_EQ(version.wait(), 0) << name << version.err();
        EXPECT_EQ(version.out(), name + " (" + kName + ") " + kVersion + "\n");
        Process help(command, {"--help"});
        EXPECT_EQ(help.wait(), 0) << name << help.err();
        EXPECT_EQ(help.out().rfind("usage: " + name, 0), 0u) << help.out();
        EXPECT_NE(help.out().find("--version"), std::string::npos) << name;
        Process wrong(command, {"--no-such-option"});
        EXPECT_EQ(wrong.wait(), 2) << name << wrong.out() << wrong.err();
        EXPECT_EQ(wrong.out(), "") << name;
        // One line names the problem, one says where to read more.
        EXPECT_EQ(wrong.err(),
                  name + ": unknown option --no-such-option\nTry '" + name + " --help' for more.\n")
            << name;
    }
}

TEST_F(PackageTest, ManualPagesNameEveryOptionOfTheirCommand) {
    for (const fs::path& command : installedCommands()) {
        std::string name = command.filename();
        fs::path page = kSource / "man" / (name + ".1");
        ASSERT_TRUE(fs::exists(page)) << page;
        std::string text = rendered(page);
        Process help(command, {"--help"});
        ASSERT_EQ(help.wait(), 0) << name << help.err();
        std::set<std::string> options = longOptions(help.out());
        EXPECT_FALSE(options.empty()) << name;
        for (const std::string& o : options)
            EXPECT_NE(text.find(o), std::string::npos) << page.filename() << " lacks " << o;
    }
}

TEST(ManualPages, LintClean) {
    // Cross references are looked up among the pages this machine has installed, which the
    // package's own pages are not before it is installed: those notes are no fault of a page.
    for (const fs::path& page : manualPages()) {
        std::string report = capture("mandoc -Tlint " + shellQuoted(page) + " 2>&1");
        std::string faults;
        for (const std::string& l : lines(report))
            if (l.find("referenced manual not found") == std::string::npos &&
                l.find("outdated mandoc.db") == std::string::npos)
                faults += l + "\n";
        EXPECT_EQ(faults, "") << page.filename();
        EXPECT_NE(rendered(page).find("NAME"), std::string::npos) << page.filename();
    }
}

TEST(ManualPages, NameEveryEnvironmentVariableTheProgramsRead) {
    std::set<std::string> documented;
    for (const fs::path& page : manualPages())
        for (const std::string& w : upperCaseWords(section(rendered(page), "ENVIRONMENT")))
            documented.insert(w);
    std::set<std::string> names = variablesRead();
    EXPECT_TRUE(names.count("ZEF_PATH") && names.count("ZEF_AUDIO")) << "the search found none";
    names.insert(kLibraryVariables.begin(), kLibraryVariables.end());
    for (const std::string& name : names) {
        EXPECT_NE(name[0], '?') << "a getenv call whose variable is not a literal: " << name;
        EXPECT_TRUE(documented.count(name))
            << name << " is in no manual page's ENVIRONMENT section";
    }
}

// A conference of two hosts held entirely from the unpacked package, as users who installed it
// would: korva on each, no ZEF_PATH, the real audio tool on a virtual screen of each host with
// the file audio device. Host 0's microphone must reach host 1's speaker sample for sample.
class InstalledConferenceTest : public PackageTest {
  protected:
    struct Host {
        TempDir recording;
        std::vector<int16_t> said;
        std::unique_ptr<VirtualScreen> screen;
        std::unique_ptr<Process> korva;
    };

    void SetUp() override {
        PackageTest::SetUp();
        if (HasFatalFailure()) return;
        enterFreshNetns();
        for (const char* v : {"ZEF_PATH", "ZEF_KEY_FILE", "KORVA_CODE"}) unsetenv(v);
        lan.emplace(2);
    }

    Host& start(int k, std::vector<std::string> args, const std::string& code) {
        auto h = std::make_unique<Host>();
        h->said = speechLike(10 * 8000, 200 + unsigned(k), 0.15);
        writeWav((h->recording.path / "microphone.wav").string(), 8000, 1, h->said);
        h->screen = std::make_unique<VirtualScreen>();
        InNamespace in(lan->ns(k));
        std::vector<std::pair<std::string, std::string>> env = {
            {"ZEF_AUDIO", "file:" + h->recording.path.string()}, {"DISPLAY", h->screen->name()}};
        if (!code.empty()) env.emplace_back("KORVA_CODE", code);
        h->korva = launch(root->path / "usr/bin/korva", args, env, "TERM");
        hosts.push_back(std::move(h));
        return *hosts.back();
    }

    static fs::path installed(const std::string& tool) {
        return root->path / "usr/libexec" / kName / tool;
    }

    // The child of parent that runs program; -1 when there is none.
    static pid_t childRunning(pid_t parent, const fs::path& program) {
        if (parent <= 0) return -1;
        for (pid_t child : childrenOf(parent)) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == program)
                return child;
        }
        return -1;
    }

    static bool says(Host& h, const std::string& text) {
        return eventually([&] {
                   return h.korva->out().find(text) != std::string::npos || !h.korva->running();
               }) &&
               h.korva->out().find(text) != std::string::npos;
    }

    std::optional<Lan> lan;
    std::vector<std::unique_ptr<Host>> hosts;
};

TEST_F(InstalledConferenceTest, TwoHostsTalkWithZefPathUnset) {
    // A join code made by the installed korva itself, given to both hosts.
    Process newCode(root->path / "usr/bin/korva", {"--new-code"});
    ASSERT_EQ(newCode.wait(), 0) << newCode.err();
    std::string code = newCode.out().substr(0, newCode.out().find('\n'));
    ASSERT_FALSE(code.empty());

    Host& opener = start(0, {}, code);
    ASSERT_TRUE(says(opener, "korva: session opened")) << opener.korva->err();
    // The joining host records the session: korva finds the recorder beside itself.
    TempDir record;
    Host& joiner = start(1, {"--join", Lan::dotted(0), "--record", record.path.string()}, code);
    ASSERT_TRUE(says(joiner, "korva: joined the session")) << joiner.korva->err();
    EXPECT_TRUE(says(joiner, "rqrecord: recording into " + record.path.string()))
        << joiner.korva->out() << joiner.korva->err();
    EXPECT_GT(childRunning(joiner.korva->pid(), root->path / "usr/bin/rqrecord"), 0)
        << "no recorder of the package under korva";

    std::vector<ToolWindow> windows;
    for (auto& h : hosts) {
        windows.push_back(waitForToolWindow(*h->screen));
        // The engine and the tool that run are the package's, found without ZEF_PATH.
        pid_t engine = childRunning(h->korva->pid(), installed("engine"));
        EXPECT_GT(engine, 0) << "no engine of the package under korva";
        EXPECT_GT(childRunning(engine, installed("RQaudio")), 0)
            << "no audio tool of the package under the engine";
    }
    ASSERT_TRUE(chooseCodec(*opener.screen, windows[0], "p"));
    opener.screen->click(windows[0].start);
    auto heard = [&] { return readWav((joiner.recording.path / "speaker0.wav").string()).samples; };
    EXPECT_TRUE(eventually(
        [&] {
            return withoutSilence(heard(), 160).size() >= 20 * std::size_t(media::kFrameSamples);
        },
        30s))
        << joiner.korva->out() << joiner.korva->err();

    for (int k : {1, 0}) {
        Process& korva = *hosts[std::size_t(k)]->korva;
        korva.signal(SIGTERM);
        EXPECT_EQ(korva.wait(30s), 0) << korva.err();
        EXPECT_NE(korva.out().find("korva: engine ended with status 0"), std::string::npos)
            << korva.out();
    }
    HeardQuality q = compareHeard(opener.said, heard());
    EXPECT_GE(q.frames, 20u);
    EXPECT_EQ(q.exactFrames, q.frames);
    HeardQuality recorded =
        compareHeard(opener.said, readWav((record.path / "member0.wav").string()).samples);
    EXPECT_GE(recorded.frames, 20u);
    EXPECT_EQ(recorded.exactFrames, recorded.frames);
}

TEST(NotInstalled, KorvaWithoutZefPathSaysWhereItLooked) {
    unsetenv("ZEF_PATH");
    Process korva(KORVA_PATH, {});
    EXPECT_EQ(korva.wait(), 1) << korva.err();
    std::string beside =
        korva::besideProgram(fs::canonical(KORVA_PATH).string(), KORVA_TOOL_DIR) + "/engine";
    EXPECT_EQ(korva.err(),
              "korva: ZEF_PATH is not set: it must name the installation directory "
              "(there is no " +
                  beside + ")\n");
    EXPECT_EQ(korva.out(), "");
}

}  // namespace
