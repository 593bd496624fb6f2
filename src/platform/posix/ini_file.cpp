#include "platform/posix/ini_file.h"
#include "platform/posix/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace simwire::platform::ini {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

// What stands at `path`, opened without waiting: a FIFO or a device named like
// a configuration file must not block the open or feed us forever.
struct Opened {
    int fd = -1;
    int error = 0; // errno of a failed open
    struct stat st {};
};

Opened open_checked(const char* path) {
    Opened opened;
    if (!path || !*path) {
        opened.error = ENOENT;
        return opened;
    }
    opened.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (opened.fd < 0) {
        opened.error = errno;
        return opened;
    }
    if (::fstat(opened.fd, &opened.st) != 0) {
        opened.error = errno;
        ::close(opened.fd);
        opened.fd = -1;
    }
    return opened;
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

// A system error in words, in lower case as a clause of a sentence.
std::string error_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Opens `path` for reading only when it is a regular file within the cap.
FILE* open_regular_file(const char* path) {
    const Opened opened = open_checked(path);
    if (opened.fd < 0)
        return nullptr;
    if (!S_ISREG(opened.st.st_mode) || static_cast<uint64_t>(opened.st.st_size) > kMaxFileSize) {
        ::close(opened.fd);
        return nullptr;
    }
    FILE* file = ::fdopen(opened.fd, "rb");
    if (!file)
        ::close(opened.fd);
    return file;
}

// Compares a name as it streams in against the wanted one, in constant memory.
// Leading blanks are skipped; blanks are compared tentatively, since they only
// count when a non-blank character follows them (trailing blanks are dropped).
class NameMatcher {
public:
    explicit NameMatcher(const char* want)
        : want_(want ? want : ""), want_len_(std::strlen(want_)) {}

    void reset() { len_ = committed_ = 0, started_ = blank_mismatch_ = mismatch_ = false; }

    void feed(unsigned char c) {
        if (mismatch_)
            return;
        const bool blank = is_blank(c);
        if (!started_) {
            if (blank)
                return;
            started_ = true;
        }
        const bool same =
            len_ < want_len_ &&
            posix::fold_ascii(static_cast<unsigned char>(want_[len_])) == posix::fold_ascii(c);
        if (blank) {
            if (!blank_mismatch_ && same)
                ++len_;
            else
                blank_mismatch_ = true;
            return;
        }
        if (blank_mismatch_ || !same) {
            mismatch_ = true;
            return;
        }
        committed_ = ++len_;
    }

    bool matches() const { return !mismatch_ && committed_ == want_len_; }

private:
    const char* want_;
    size_t want_len_;
    size_t len_ = 0;
    size_t committed_ = 0; // length up to the last non-blank character
    bool started_ = false;
    bool blank_mismatch_ = false;
    bool mismatch_ = false;
};

// Writes streamed text into a bounded buffer. Blanks are written tentatively
// and taken back by trim() unless a non-blank character follows them; a
// non-blank character that finds no room marks the text as cut.
class BoundedWriter {
public:
    BoundedWriter(char* out, size_t room) : out_(out), room_(room) {}

    void put(unsigned char c) {
        const bool fits = len_ < room_;
        if (fits)
            out_[len_++] = static_cast<char>(c);
        if (!is_blank(c)) {
            committed_ = len_;
            if (!fits)
                cut_ = true;
        }
    }
    void trim() { len_ = committed_; }
    // Appends a terminator that the room reserved for it (see read_section).
    void terminate() { out_[len_++] = '\0', committed_ = len_; }

    size_t length() const { return len_; }
    bool cut() const { return cut_; }

private:
    char* out_;
    size_t room_;
    size_t len_ = 0;
    size_t committed_ = 0;
    bool cut_ = false;
};

// Streams a file through the line state machine and hands the entries of the
// first section named `section` to the handler:
//   entry_begin()        the first non-blank byte of an entry line follows
//   key_byte(c)          a byte of the key (leading blanks skipped)
//   equals()             the first '=' of the line
//   value_byte(c)        a byte of the value (leading blanks skipped)
//   bool entry_end()     end of the entry line; true stops the scan
//   bool full()          the result can no longer change: the entry ends here
// The scan also stops at the header that ends the wanted section.
template <class Handler>
void scan(const char* path, const char* section, Handler& handler) {
    FILE* file = open_regular_file(path);
    if (!file)
        return;

    enum State { kLineStart, kSkip, kSectionName, kKey, kValueLead, kValue };
    State state = kLineStart;
    NameMatcher header(section);
    bool in_wanted = false;
    bool stop = false;
    // Ends the entry early once its result is settled, so that the rest of a
    // huge line is not read for nothing.
    auto settled = [&handler] {
        if (!handler.full())
            return false;
        handler.entry_end();
        return true;
    };

    // A file that grows while it is read is read up to the cap alone.
    unsigned char chunk[4096];
    size_t got;
    uint64_t left = kMaxFileSize;
    while (!stop && left > 0 &&
           (got = std::fread(chunk, 1, left < sizeof chunk ? left : sizeof chunk, file)) > 0) {
        left -= got;
        for (size_t i = 0; i < got && !stop; ++i) {
            const unsigned char c = chunk[i];
            switch (state) {
            case kLineStart:
                if (c == '\n' || is_blank(c)) {
                } else if (c == ';') {
                    state = kSkip;
                } else if (c == '[') {
                    if (in_wanted) {
                        stop = true; // the wanted section has ended
                    } else {
                        header.reset();
                        state = kSectionName;
                    }
                } else if (!in_wanted) {
                    state = kSkip;
                } else {
                    handler.entry_begin();
                    if (c == '=') {
                        handler.equals();
                        state = kValueLead;
                    } else {
                        handler.key_byte(c);
                        state = kKey;
                    }
                    stop = settled();
                }
                break;
            case kSkip:
                if (c == '\n')
                    state = kLineStart;
                break;
            case kSectionName:
                if (c == ']' || c == '\n') {
                    in_wanted = header.matches();
                    state = c == '\n' ? kLineStart : kSkip;
                } else {
                    header.feed(c);
                }
                break;
            case kKey:
                if (c == '\n') {
                    stop = handler.entry_end();
                    state = kLineStart;
                } else if (c == '=') {
                    handler.equals();
                    state = kValueLead;
                } else {
                    handler.key_byte(c);
                    stop = settled();
                }
                break;
            case kValueLead:
                if (c == '\n') {
                    stop = handler.entry_end();
                    state = kLineStart;
                } else if (!is_blank(c)) {
                    handler.value_byte(c);
                    state = kValue;
                    stop = settled();
                }
                break;
            case kValue:
                if (c == '\n') {
                    stop = handler.entry_end();
                    state = kLineStart;
                } else {
                    handler.value_byte(c);
                    stop = settled();
                }
                break;
            }
        }
    }
    // The last line may have no newline.
    if (!stop && (state == kKey || state == kValueLead || state == kValue))
        handler.entry_end();
    std::fclose(file);
}

class ValueHandler {
public:
    ValueHandler(const char* key, char* out, uint32_t capacity)
        : key_(key), out_(out), writer_(out, capacity - 1) {}

    void entry_begin() { key_.reset(); }
    void key_byte(unsigned char c) { key_.feed(c); }
    void equals() { matched_ = key_.matches(); }
    void value_byte(unsigned char c) {
        if (matched_)
            writer_.put(c);
    }
    bool entry_end() {
        if (!matched_)
            return false;
        writer_.trim();
        out_[writer_.length()] = '\0';
        result_.found = true;
        result_.cut = writer_.cut();
        result_.length = static_cast<uint32_t>(writer_.length());
        return true;
    }

    // A cut value is settled: what follows on its line cannot change it.
    bool full() const { return matched_ && writer_.cut(); }
    ValueResult result() const { return result_; }

private:
    NameMatcher key_;
    char* out_;
    BoundedWriter writer_;
    bool matched_ = false;
    ValueResult result_;
};

class SectionHandler {
public:
    // Entry text may use all but the last two places, so that a cut entry can
    // still be closed by its own terminator and the list by the final one.
    SectionHandler(char* out, uint32_t capacity) : writer_(out, capacity - 2) {}

    void entry_begin() { entry_start_ = writer_.length(); }
    void key_byte(unsigned char c) { writer_.put(c); }
    void equals() {
        writer_.trim();
        writer_.put('=');
    }
    void value_byte(unsigned char c) { writer_.put(c); }
    bool entry_end() {
        writer_.trim();
        if (writer_.length() == entry_start_)
            return true; // not one byte of it fitted: the buffer is full
        writer_.terminate();
        return writer_.cut();
    }

    bool full() const { return writer_.cut(); }
    uint32_t length() const { return static_cast<uint32_t>(writer_.length()); }

private:
    BoundedWriter writer_;
    size_t entry_start_ = 0;
};

} // namespace

std::string file_problem(const char* path, bool* present) {
    const Opened opened = open_checked(path);
    *present = opened.fd >= 0 || opened.error != ENOENT;
    if (opened.fd < 0)
        return opened.error == ENOENT ? std::string() : error_text(opened.error);
    ::close(opened.fd);
    if (!S_ISREG(opened.st.st_mode))
        return std::string("it is ") + kind_of(opened.st.st_mode) + ", not a regular file";
    if (static_cast<uint64_t>(opened.st.st_size) > kMaxFileSize)
        return "it is larger than the 1 MiB that such a file may have (" +
               std::to_string(static_cast<uint64_t>(opened.st.st_size)) + " bytes)";
    return std::string();
}

ValueResult read_value(const char* path, const char* section, const char* key, char* out,
                       uint32_t capacity) {
    if (!out || capacity == 0)
        return ValueResult{};
    ValueHandler handler(key, out, capacity);
    scan(path, section, handler);
    return handler.result();
}

uint32_t read_section(const char* path, const char* section, char* out, uint32_t capacity) {
    if (!out || capacity == 0)
        return 0;
    if (capacity < 2) {
        out[0] = '\0';
        return 0;
    }
    SectionHandler handler(out, capacity);
    scan(path, section, handler);
    const uint32_t length = handler.length();
    out[length] = '\0';
    if (length == 0)
        out[1] = '\0'; // an empty list still reads as two terminators
    return length;
}

} // namespace simwire::platform::ini
