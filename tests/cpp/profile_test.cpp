// The configuration sources below the client: the INI "profile" functions,
// case-blind comparison and, on POSIX, the stand-ins for the folders, path
// joining and the registry. The rules that the system's INI reader and our
// own POSIX reader share run on both; the POSIX reader's own rules, its
// hostile files and the other stand-ins run on POSIX only and are reported
// as skipped on Windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_env.h"
#endif

namespace fs = std::filesystem;
using namespace simwire::platform;

namespace {

// A fresh folder under the temporary folder, removed with its contents.
class TempDir {
public:
    // Tries random names until one folder is really created, and throws when none could be. Once
    // constructed, the object therefore has a folder of its own.
    TempDir() {
        std::random_device seed;
        std::mt19937_64 random(seed());
        // create_directory returns false without an error when the folder is already there. Only a
        // folder made by this call is adopted, or the destructor would delete the contents of
        // someone else's.
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / ("simwire-profile-" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directory(candidate, error))
                path_ = candidate;
        }
        // Throwing from the constructor also means that the destructor does not run, so remove_all
        // is never given an empty path.
        if (path_.empty())
            throw std::runtime_error("no temporary folder");
    }
    ~TempDir() {
        // The overload with an error code is used because an exception must not leave a
        // destructor; a folder that cannot be removed does not fail the test.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes) {
    // Binary mode keeps line ends as the case gives them, and truncation lets the cases of one
    // test reuse a single file. The stream closes on return, so the reader sees all the bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The length comes from the string, so NUL bytes inside the content are written like any
    // others.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reduces a comparison result to -1, 0 or 1, since only its sign has a meaning: 32 becomes 1 - 0 =
// 1 and -7 becomes 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

// ---------------------------------------------------------------------------
// Rules that the system's functions and our POSIX stand-ins share.

TEST(CompareNoCase, AsciiLettersMatchWithoutRegardToCase) {
    struct Case {
        const char* a;
        const char* b;
        int expected_sign;
    };
    // "ABD" against "abc" shows that the letters are folded before they are ordered: by plain byte
    // values 'A' (65) comes before 'a' (97) and the result would be negative. Where one string is
    // the beginning of the other, the shorter one comes first.
    const Case cases[] = {
        {"IPv6", "ipv6", 0}, {"PIPE", "Pipe", 0},  {"", "", 0},         {"Auto", "Auto", 0},
        {"abc", "abd", -1},  {"ABD", "abc", 1},    {"abc", "abcd", -1}, {"abcd", "ABC", 1},
        {"", "a", -1},       {"IPv4", "IPv6", -1}, {"TCP", "Pipe", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sign(compare_no_case(c.a, c.b)), c.expected_sign) << c.a << " vs " << c.b;
}

// ---------------------------------------------------------------------------
// profile_string: the INI rules.

namespace {

// One file and one lookup in it. The content and the expected value are std::string because some
// cases hold NUL bytes, which would end a plain C string early.
struct ValueCase {
    const char* what;
    std::string content;
    const char* section;
    const char* key;
    uint32_t capacity;
    std::string expected; // "fallback" when the key is not found
};

// Reads one value through a fresh file; checks the count, the terminator and
// that nothing past `capacity` was touched.
void expect_value(const fs::path& file, const ValueCase& c) {
    SCOPED_TRACE(c.what);
    write_file(file, c.content);
    // Sixteen marker bytes follow the part that the reader is told about, so a write past the
    // capacity is seen without damaging other memory.
    std::vector<char> out(c.capacity + 16, '#');
    const uint32_t count =
        profile_string(c.section, c.key, "fallback", out.data(), c.capacity, file.string().c_str());
    // The expected value may be given uncut; it is shortened here to what fits beside the
    // terminator. With capacity 4, "fallback" becomes "fal". Capacity 0 is handled apart because 0
    // - 1 would wrap to a huge unsigned length and cut nothing.
    const std::string expected = c.expected.substr(0, c.capacity ? c.capacity - 1 : 0);
    // This has to stop the case on a mismatch, because the count is used next as a length and an
    // index into the buffer.
    ASSERT_EQ(count, expected.size());
    EXPECT_EQ(std::string(out.data(), count), expected);
    // With no capacity there is no place for a terminator, and the first byte belongs to the
    // markers checked below.
    if (c.capacity > 0) {
        EXPECT_EQ(out[count], '\0');
    }
    for (size_t i = c.capacity; i < out.size(); ++i)
        ASSERT_EQ(out[i], '#') << "written past the buffer at " << i;
}

} // namespace

TEST(ProfileString, RulesEveryReaderShares) {
    TempDir dir;
    // The expected text "fallback" also stands for a missing section or an empty file, because the
    // reader treats them all alike. An empty value is different: the key exists, so the result is
    // "" and not the fallback.
    const ValueCase cases[] = {
        {"plain", "[S]\nk=v\n", "S", "k", 64, "v"},
        {"names match without regard to case", "[sImWiRe]\nPORT=7\n", "SimWire", "port", 64, "7"},
        {"spaces around names and values", "[S]\n  k  =  v w  \n", "S", "k", 64, "v w"},
        {"comment line", "[S]\n;k=commented\nk=v\n", "S", "k", 64, "v"},
        {"a ';' inside a value is kept", "[S]\nk=a;b\n", "S", "k", 64, "a;b"},
        {"first key wins", "[S]\nk=first\nk=second\n", "S", "k", 64, "first"},
        {"key only in another section", "[T]\nk=t\n[S]\n", "S", "k", 64, "fallback"},
        {"missing section", "[T]\nk=t\n", "S", "k", 64, "fallback"},
        {"empty value is a value", "[S]\nk=\n", "S", "k", 64, ""},
        {"a key is not a prefix", "[S]\nkey=1\nk=v\n", "S", "k", 64, "v"},
        {"a prefix is not the key", "[S]\nk=1\n", "S", "key", 64, "fallback"},
        {"second '=' belongs to the value", "[S]\nk==a=b\n", "S", "k", 64, "=a=b"},
        {"section names are not prefixes", "[SimWire.5]\nk=5\n[SimWire]\nk=0\n", "SimWire", "k", 64,
         "0"},
        {"CRLF line ends", "[S]\r\nk=v\r\nj=w\r\n", "S", "j", 64, "w"},
        {"no final newline", "[S]\nk=last", "S", "k", 64, "last"},
        {"value cut to the buffer", "[S]\nk=abcdef\n", "S", "k", 4, "abc"},
        {"value exactly filling the buffer", "[S]\nk=abc\n", "S", "k", 4, "abc"},
        {"fallback cut too", "", "S", "k", 4, "fallback"},
        {"empty file", "", "S", "k", 64, "fallback"},
    };
    // Every case rewrites the same path, so a reader that kept the contents of an earlier file
    // would be caught as well.
    for (const ValueCase& c : cases)
        expect_value(dir.path() / "rules.ini", c);
}

TEST(ProfileSection, EntriesOfTheNamedSection) {
    TempDir dir;
    const fs::path file = dir.path() / "section.ini";
    // The wanted section lies between two others, so the reader must skip the entries before it
    // and stop at the next header.
    write_file(file, "[Other]\nx=1\n[S]\na=1\nb=2\n[T]\nc=3\n");
    using namespace std::string_literals;
    struct Case {
        const char* section;
        std::string expected; // without the final terminator
    };
    // The s suffix keeps the embedded NUL bytes in the string; as a plain literal the first case
    // would end after "a=1". The count includes the terminator of each entry but not the one that
    // closes the list: 4 + 4 = 8 for S.
    const Case cases[] = {
        {"S", "a=1\0b=2\0"s}, {"s", "a=1\0b=2\0"s}, {"T", "c=3\0"s}, {"Missing", ""s}};
    for (const Case& c : cases) {
        char out[64];
        const uint32_t count = profile_section(c.section, out, sizeof out, file.string().c_str());
        ASSERT_EQ(count, c.expected.size()) << c.section;
        EXPECT_EQ(std::string(out, count), c.expected) << c.section;
    }
    char out[16];
    // A missing file gives an empty list, the same result as a missing section.
    EXPECT_EQ(profile_section("S", out, sizeof out, (dir.path() / "missing.ini").string().c_str()),
              0u);
}

#ifndef _WIN32

// ---------------------------------------------------------------------------
// The POSIX stand-ins alone.

namespace {

using simwire::test::ScopedEnv;

} // namespace

TEST(CompareNoCase, BytesOutsideAsciiLettersCompareAsTheyAre) {
    // The two bytes differ by 0x20, just as 'A' and 'a' do. Folding that did not stop at the ASCII
    // letters would make them equal.
    EXPECT_LT(compare_no_case("\xC4", "\xE4"), 0);
    EXPECT_EQ(compare_no_case("a\x01", "A\x01"), 0);
}

// ---------------------------------------------------------------------------

TEST(PathCombine, JoinsWithOneSlash) {
    struct Case {
        const char* directory;
        const char* file;
        const char* expected;
    };
    // The last three cases are the special ones: no directory gives the bare file name, no file
    // name adds no slash at the end, and an absolute file name replaces the directory altogether.
    const Case cases[] = {
        {"/etc/simwire", "SimWire.cfg", "/etc/simwire/SimWire.cfg"},
        {"/etc/simwire/", "SimWire.cfg", "/etc/simwire/SimWire.cfg"},
        {"/", "f", "/f"},
        {"relative/dir", "f", "relative/dir/f"},
        {"", "f", "f"},
        {"/dir", "", "/dir"},
        {"/dir", "/absolute/f", "/absolute/f"},
    };
    for (const Case& c : cases) {
        char out[kMaxPath];
        ASSERT_TRUE(path_combine(out, c.directory, c.file)) << c.directory << " + " << c.file;
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(PathCombine, FailsWhenTheResultDoesNotFitInsteadOfCutting) {
    // "/" + 10-character directory part + "/" + file: the terminator needs one
    // of the 260 places.
    for (size_t total : {kMaxPath - 2, kMaxPath - 1, kMaxPath, kMaxPath + 50}) {
        const std::string file = "file.cfg";
        // The two taken off are the leading slash and the one that the join adds. For a total of
        // 259, the name takes 8 and the directory is "/" and 249 letters: 250 + 1 + 8 = 259.
        const std::string directory = "/" + std::string(total - file.size() - 2, 'd');
        ASSERT_EQ(directory.size() + 1 + file.size(), total);
        char out[kMaxPath + 1];
        out[kMaxPath] = '#'; // a guard byte just past the buffer
        // 259 characters and the terminator fill the 260 places, so this is the longest path that
        // fits; 260 characters are already one too many.
        const bool fits = total <= kMaxPath - 1;
        EXPECT_EQ(path_combine(out, directory.c_str(), file.c_str()), fits) << total;
        EXPECT_EQ(out[kMaxPath], '#');
        if (fits) {
            EXPECT_EQ(out, directory + "/" + file);
        } else {
            // A failed join leaves an empty string, so a caller cannot open a shortened path that
            // names some other file.
            EXPECT_STREQ(out, "");
        }
    }
}

TEST(PathCombine, OutputMayBeTheDirectoryBuffer) {
    // The input and the output are the same memory here, so an implementation that cleared or
    // wrote the output before it had read the directory would lose its own input.
    char buffer[kMaxPath] = "/some/folder";
    ASSERT_TRUE(path_combine(buffer, buffer, "name.cfg"));
    EXPECT_STREQ(buffer, "/some/folder/name.cfg");
}

// ---------------------------------------------------------------------------

TEST(Folders, EnvironmentOrDefaults) {
    TempDir home;
    // A slash and 260 letters make 261 characters, which do not fit the buffer even without the
    // terminator.
    const std::string long_folder = "/" + std::string(kMaxPath, 'x');
    struct Case {
        // In the three environment fields nullopt is a variable that is not set, while "" is one
        // set to nothing. The lookups must treat both the same.
        const char* what;
        std::optional<std::string> shared_env, documents_env, home_env;
        std::optional<std::string> shared, documents; // nullopt: the lookup fails
    };
    // The shared folder has a fixed default and works without HOME; the documents folder is built
    // from HOME and fails without it. A variable that is too long makes the lookup fail: the value
    // is neither cut nor replaced by the default.
    const Case cases[] = {
        {"variables set", "/srv/shared", "/home/u/docs", home.path().string(), "/srv/shared",
         "/home/u/docs"},
        {"defaults", std::nullopt, std::nullopt, home.path().string(), "/etc/simwire",
         (home.path() / "Documents").string()},
        {"empty variables count as unset", "", "", home.path().string(), "/etc/simwire",
         (home.path() / "Documents").string()},
        {"no HOME", std::nullopt, std::nullopt, std::nullopt, "/etc/simwire", std::nullopt},
        {"too long for the buffer", long_folder, long_folder, home.path().string(), std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The three settings must stay in force until both lookups of the round are done, so they
        // are named objects of the loop body and not temporaries.
        ScopedEnv shared("SIMWIRE_SHARED_DOCUMENTS", c.shared_env);
        ScopedEnv documents("XDG_DOCUMENTS_DIR", c.documents_env);
        ScopedEnv home_env("HOME", c.home_env);
        char out[kMaxPath];
        // The text is compared only where the lookup should succeed; for a failed lookup the test
        // makes no demand on the buffer.
        EXPECT_EQ(shared_documents_folder(out), c.shared.has_value());
        if (c.shared) {
            EXPECT_EQ(out, *c.shared);
        }
        EXPECT_EQ(user_documents_folder(out), c.documents.has_value());
        if (c.documents) {
            EXPECT_EQ(out, *c.documents);
        }
    }
}

TEST(Folders, CurrentDirectoryFollowsChdir) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    char out[kMaxPath];
    // The result is only kept here and checked after the process is back in its old folder. An
    // assertion that failed in between would leave the process in a folder that is about to be
    // deleted, and later tests would suffer.
    const bool ok = current_directory(out);
    // Asked from the system instead of taken from the TempDir, because the temporary folder may be
    // reached through a symbolic link and the resolved path then reads differently.
    const std::string expected = fs::current_path().string();
    ASSERT_EQ(chdir(previous.c_str()), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, expected);
}

// ---------------------------------------------------------------------------
// profile_string: the rules of our own reader beyond the shared ones.

TEST(ProfileString, PosixReaderRules) {
    TempDir dir;
    // In "first section wins" the later [s] has the same name but is not searched, although the
    // first one lacks the key. In the case of the cut, capacity 5 leaves four characters of "ab
    // cd", and two of its three blanks stay as the end of the result: blanks are trimmed from the
    // value in the file, not from the cut copy.
    const ValueCase cases[] = {
        {"blanks around names and values", "  [ \tS  ]  \n \t k \t=  v w \t \n", "S", "k", 64,
         "v w"},
        {"indented comment line", "[S]\n   ;k=commented\nk=v\n", "S", "k", 64, "v"},
        {"first section wins", "[S]\nother=1\n[T]\nk=t\n[s]\nk=second\n", "S", "k", 64, "fallback"},
        {"keys before any section belong to none", "k=loose\n[S]\nx=1\n", "S", "k", 64, "fallback"},
        {"blank value is empty", "[S]\nk=   \t \n", "S", "k", 64, ""},
        {"line without '=' is no key", "[S]\nk\nk=v\n", "S", "k", 64, "v"},
        {"interior blanks of a key count", "[S]\nk x=1\nkx=v\n", "S", "kx", 64, "v"},
        {"section name runs to ']'", "[S] trailing words\nk=v\n", "S", "k", 64, "v"},
        {"section without ']'", "[S\nk=v\n", "S", "k", 64, "v"},
        {"a cut keeps interior blanks", "[S]\nk=ab   cd\n", "S", "k", 5, "ab  "},
        {"trailing blanks past the buffer", "[S]\nk=abc      \n", "S", "k", 4, "abc"},
        {"capacity 1 holds only the terminator", "[S]\nk=abc\n", "S", "k", 1, ""},
    };
    for (const ValueCase& c : cases)
        expect_value(dir.path() / "rules.ini", c);
}

TEST(ProfileString, ZeroCapacityWritesNothing) {
    TempDir dir;
    write_file(dir.path() / "f.ini", "[S]\nk=v\n");
    // The array has real room, so a stray write would show in the marker instead of hitting other
    // memory. With capacity 0 not even a terminator may be stored, and the count is 0 although the
    // key exists.
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(profile_string("S", "k", "fb", out, 0, (dir.path() / "f.ini").string().c_str()), 0u);
    EXPECT_EQ(out[0], '#');
}

TEST(ProfileString, FilesThatAreNotRegularReadAsMissing) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.ini";
    // Mode 0600 lets this user open the FIFO, so it cannot read as missing just for lack of
    // permission.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.path() / "dir.ini");
    // A FIFO with no writer would block an ordinary open forever.
    for (const fs::path& path :
         {fifo, dir.path() / "dir.ini", dir.path() / "missing.ini", fs::path("/dev/zero")}) {
        char out[16];
        // The count 2 is the length of "fb", so each of these paths gives the plain fallback.
        // /dev/zero has no end: a reader that read until the end of the file would never return.
        EXPECT_EQ(profile_string("S", "k", "fb", out, sizeof out, path.c_str()), 2u) << path;
        EXPECT_STREQ(out, "fb");
        EXPECT_EQ(profile_section("S", out, sizeof out, path.c_str()), 0u) << path;
    }
}

// ---------------------------------------------------------------------------
// profile_section.

TEST(ProfileSection, EntriesCutToTheBuffer) {
    TempDir dir;
    const fs::path file = dir.path() / "section.ini";
    // Checks several rules at once: blanks around names and values go, comments and empty lines
    // are no entries, a line without '=' is an entry here though it is no key for profile_string,
    // and the second [S] adds nothing to the first.
    const std::string content = "[Other]\nx=1\n"
                                "[S]\n"
                                "  a  =  1  \n"
                                "; a comment is no entry\n"
                                "\n"
                                "b=2\n"
                                "flag\n"
                                "[S]\nc=3\n";
    struct Case {
        const char* what;
        const char* section;
        uint32_t capacity;
        std::string expected; // without the final terminator
    };
    using namespace std::string_literals;
    // The full list takes 4 + 4 + 5 = 13 bytes and its closing terminator, so 14 places are just
    // enough. With 13, "flag" loses one letter. With 10, two places remain after "b=2", but a
    // further entry needs at least three: one character, its own terminator and the closing one.
    // It is left out whole.
    const Case cases[] = {
        {"whole section", "S", 64, "a=1\0b=2\0flag\0"s},
        {"section name case", "s", 64, "a=1\0b=2\0flag\0"s},
        {"exactly fits", "S", 14, "a=1\0b=2\0flag\0"s},
        {"last entry cut", "S", 13, "a=1\0b=2\0fla\0"s},
        {"entry that does not start is left out", "S", 10, "a=1\0b=2\0"s},
        {"cut inside the first entry", "S", 4, "a=\0"s},
        {"room for terminators only", "S", 2, ""s},
        {"missing section", "T", 64, ""s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, content);
        std::vector<char> out(c.capacity + 8, '#');
        const uint32_t count =
            profile_section(c.section, out.data(), c.capacity, file.string().c_str());
        // The count must be right before it serves as a length and an index below.
        ASSERT_EQ(count, c.expected.size());
        EXPECT_EQ(std::string(out.data(), count), c.expected);
        EXPECT_EQ(out[count], '\0'); // the list's closing terminator
        // An empty list is two terminators in a row, and not one. The smallest capacity among the
        // cases is 2, so this index stays inside the buffer.
        if (count == 0) {
            EXPECT_EQ(out[1], '\0');
        }
        for (size_t i = c.capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], '#') << "written past the buffer at " << i;
    }
}

TEST(ProfileSection, SectionsWithoutEntriesCountZero) {
    TempDir dir;
    const fs::path file = dir.path() / "empty.ini";
    // The last content ends right after the header, without a newline: the section exists, yet
    // nothing follows that could be read. In the third, the key belongs to the next section and
    // must not be counted.
    for (const char* content :
         {"[S]\n", "[S]\n\n   \n", "[S]\n; only a comment\n[T]\nk=v\n", "[S]"}) {
        write_file(file, content);
        char out[30];
        EXPECT_EQ(profile_section("S", out, sizeof out, file.string().c_str()), 0u) << content;
    }
}

// ---------------------------------------------------------------------------
// Hostile files: every one must read without a crash or a read or write
// outside the buffers, and still find the value that is there.

namespace {

// The same seed gives the same bytes in every run, so a failing case can be repeated. The unsigned
// arithmetic wraps by the rules of the language and needs no care about overflow.
std::string binary_noise(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, since the lowest bits of such a generator repeat after
        // very few steps; the lowest one just alternates.
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// The noise with every byte of `banned` turned into 'x'.
std::string without(std::string bytes, const char* banned) {
    // strchr also finds the terminator of the list, so a NUL byte would count as banned. The
    // second condition keeps NUL bytes in the noise, where they are wanted.
    for (char& c : bytes)
        if (std::strchr(banned, c) && c != '\0')
            c = 'x';
    return bytes;
}

// Each section holds its own number as the value, so the value that comes back tells which section
// was read.
std::string many_sections(int count) {
    std::string content;
    for (int i = 0; i < count; ++i)
        content += "[Section" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
    return content;
}

} // namespace

TEST(ProfileString, HostileFiles) {
    TempDir dir;
    using namespace std::string_literals;
    // Half of the cap on a file that the POSIX reader reads at all.
    const size_t big = 1 << 19;
    const std::string noise = binary_noise(64 * 1024, 7);
    // The noise inside the section is freed of 'k', 'K' and '[', so no line of it can be the
    // wanted key or open another section before the real key. The last case has no newline at all:
    // everything after the ']' is part of the header line, and the section has no keys.
    const ValueCase cases[] = {
        {"binary noise before the section", noise + "\n[S]\nk=v\n", "S", "k", 64, "v"},
        {"binary noise inside the section", "[S]\n" + without(noise, "kK[") + "\nk=v\n", "S", "k",
         64, "v"},
        {"binary noise only", noise, "S", "k", 64, "fallback"},
        {"NUL bytes in a value are bytes", "[S]\nk=ab\0cd\n"s, "S", "k", 64, "ab\0cd"s},
        {"NUL byte in a section name", "[S\0]\nk=x\n[S]\nk=v\n"s, "S", "k", 64, "v"},
        {"high bytes in names and values", "[S\xff]\nk=x\n[S]\nk=\xfe\xff\n", "S", "k", 64,
         "\xfe\xff"},
        {"512 KiB comment line", ";" + std::string(big, 'x') + "\n[S]\nk=v\n", "S", "k", 64, "v"},
        {"512 KiB section name", "[" + std::string(big, 'S') + "]\nk=x\n[S]\nk=v\n", "S", "k", 64,
         "v"},
        {"512 KiB key", "[S]\n" + std::string(big, 'k') + "=x\nk=v\n", "S", "k", 64, "v"},
        {"512 KiB value", "[S]\nk=" + std::string(big, 'v') + "\n", "S", "k", 2048,
         std::string(2047, 'v')},
        {"512 KiB of blanks before a value", "[S]\nk=" + std::string(big, ' ') + "v\n", "S", "k",
         64, "v"},
        {"512 KiB of blanks after a value", "[S]\nk=v" + std::string(big, '\t') + "\n", "S", "k",
         64, "v"},
        {"512 KiB line without a newline", "[S]\nk=" + std::string(big, 'v'), "S", "k", 20,
         std::string(19, 'v')},
        {"value longer than its buffer", "[S]\nk=" + std::string(3000, 'a') + "b\n", "S", "k", 2048,
         std::string(2047, 'a')},
        {"thousands of sections, the last wanted", many_sections(5000), "Section4999", "k", 64,
         "4999"},
        {"thousands of sections, none wanted", many_sections(5000), "Missing", "k", 64, "fallback"},
        {"thousands of headers with the same name",
         []() {
             // The first [S] ends at the second header and is therefore empty. The key stands
             // after the last of the 5000 headers, and since only the first section of a name is
             // searched, it must not be found.
             std::string s;
             for (int i = 0; i < 5000; ++i)
                 s += "[S]\n";
             return s + "k=late\n";
         }(),
         "S", "k", 64, "fallback"},
        {"lone carriage returns", "[S]\rk=v\r", "S", "k", 64, "fallback"},
    };
    for (const ValueCase& c : cases)
        expect_value(dir.path() / "hostile.ini", c);
}

TEST(ProfileSection, HostileFilesAreCutAtTheBuffer) {
    TempDir dir;
    const fs::path file = dir.path() / "hostile.ini";
    // Half of the cap on a file that the POSIX reader reads at all.
    const size_t big = 1 << 19;
    struct Case {
        const char* what;
        std::string content;
        int expected_count; // -1: anything from 1 to 29
    };
    // With 30 places, one endless entry is cut to 28 characters; its terminator makes the count 29
    // and the closing one takes the last place. Entries of "k=v" take four bytes each, so seven
    // make 28, and the two places left are too few for an eighth. Where the noise breaks into
    // lines is not worked out, so only the range of its count is checked.
    const Case cases[] = {
        {"512 KiB entry", "[S]\n" + std::string(big, 'k') + "=v\n", 29},
        {"512 KiB value", "[S]\nk=" + std::string(big, 'v'), 29},
        {"many entries",
         "[S]\n" +
             [] {
                 std::string s;
                 for (int i = 0; i < 10000; ++i)
                     s += "k=v\n";
                 return s;
             }(),
         28},
        {"binary noise", "[S]\n" + without(binary_noise(big, 3), "[;"), -1},
        {"512 KiB of blanks", "[S]\n" + std::string(big, ' ') + "\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.content);
        char out[31];
        // The array has one place more than the reader is told about, and the mark there shows a
        // write past the end.
        out[30] = '#';
        const uint32_t count = profile_section("S", out, 30, file.string().c_str());
        // The negative marker must be sorted out before the cast below, which would turn -1 into a
        // huge unsigned count.
        if (c.expected_count < 0) {
            EXPECT_GE(count, 1u);
            EXPECT_LE(count, 29u);
        } else {
            EXPECT_EQ(count, static_cast<uint32_t>(c.expected_count));
        }
        EXPECT_EQ(out[count], '\0');
        EXPECT_EQ(out[30], '#');
    }
}

// ---------------------------------------------------------------------------
// The registry file.

TEST(Registry, ReadsStringValuesThatFit) {
    TempDir dir;
    const fs::path file = dir.path() / "registry.ini";
    // A registry key is a section named by its full path, and a value is an entry in it. The
    // wanted section comes second and in other letter case, so the test also covers the search
    // past a foreign key and the comparison without regard to case.
    write_file(file, "[SOFTWARE\\Other]\nPort=1\n"
                     "[software\\simulator]\n"
                     "Port = 500\n"
                     "Nineteen=1234567890123456789\n"
                     "Twenty=12345678901234567890\n"
                     "Empty=\n");
    // Points the lookup at the test's file for as long as this object lives, which is to the end
    // of the test.
    ScopedEnv registry("SIMWIRE_REGISTRY", file.string());
    struct Case {
        const char* key;
        const char* name;
        bool found;
        const char* value;
    };
    // Nineteen digits and the terminator fill the 20 places; twenty digits are refused and not
    // cut. "Empty" and "Missing" leave the same empty text, and only the return value tells them
    // apart.
    const Case cases[] = {
        {"SOFTWARE\\Simulator", "port", true, "500"},
        {"SOFTWARE\\Simulator", "Nineteen", true, "1234567890123456789"},
        {"SOFTWARE\\Simulator", "Twenty", false, ""},
        {"SOFTWARE\\Simulator", "Empty", true, ""},
        {"SOFTWARE\\Simulator", "Missing", false, ""},
        {"SOFTWARE\\Missing", "Port", false, ""},
    };
    for (const Case& c : cases) {
        char out[21];
        out[20] = '#';
        // Put back before each case, so that a lookup that finds nothing must clear the buffer
        // itself to pass.
        std::strcpy(out, "previous");
        EXPECT_EQ(registry_string(c.key, c.name, out, 20), c.found) << c.name;
        EXPECT_STREQ(out, c.value) << c.name;
        EXPECT_EQ(out[20], '#');
    }
}

TEST(Registry, FileLocation) {
    TempDir dir;
    // The three files hold the same key and value name but different data, so the text that comes
    // back tells which file was read.
    const std::string section = "[K]\nv=";
    write_file(dir.path() / "explicit.ini", section + "explicit\n");
    fs::create_directories(dir.path() / "xdg" / "simwire");
    write_file(dir.path() / "xdg" / "simwire" / "registry.ini", section + "xdg\n");
    fs::create_directories(dir.path() / "home" / ".config" / "simwire");
    write_file(dir.path() / "home" / ".config" / "simwire" / "registry.ini", section + "home\n");

    struct Case {
        std::optional<std::string> explicit_path, config_home, home;
        const char* expected; // "" for no value
    };
    const std::string root = dir.path().string();
    // The explicit path comes first, then the configuration folder, then .config under the home
    // folder; an empty variable is passed over like an unset one. An explicit path whose file is
    // missing ends the search: the fifth case gives no value although both other files exist.
    const Case cases[] = {
        {root + "/explicit.ini", root + "/xdg", root + "/home", "explicit"},
        {std::nullopt, root + "/xdg", root + "/home", "xdg"},
        {"", "", root + "/home", "home"},
        {std::nullopt, std::nullopt, root + "/home", "home"},
        {root + "/missing.ini", root + "/xdg", root + "/home", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ScopedEnv e1("SIMWIRE_REGISTRY", c.explicit_path);
        ScopedEnv e2("XDG_CONFIG_HOME", c.config_home);
        ScopedEnv e3("HOME", c.home);
        char out[20];
        // The expected text decides both checks: an empty one means that the lookup must fail and
        // leave the buffer empty.
        EXPECT_EQ(registry_string("K", "v", out, sizeof out), c.expected[0] != '\0') << c.expected;
        EXPECT_STREQ(out, c.expected);
    }
}

#else // _WIN32

// The system's own functions have their tests in platform_win32_test.
TEST(PosixIniReader, SkippedOnWindows) {
    GTEST_SKIP() << "POSIX only: the rules of our own INI reader beyond those every reader shares, "
                    "and its hostile files; Windows reads profiles with the system's reader";
}

// Each group of POSIX tests has its own skipped entry with its reason, so a report from Windows
// shows which rules were not tried there.
TEST(PosixFoldersAndPaths, SkippedOnWindows) {
    GTEST_SKIP() << "POSIX only: the stand-ins for the known folders, path joining and byte-wise "
                    "comparison take their rules from the environment and POSIX paths";
}

TEST(PosixRegistryFile, SkippedOnWindows) {
    GTEST_SKIP() << "POSIX only: the registry file stands in for the registry, which Windows has";
}

#endif // _WIN32
