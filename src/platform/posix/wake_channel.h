// A descriptor that poll(2) can watch beside others and that another thread
// makes readable: an eventfd where the system has one (linux/), else the two
// ends of a pipe (portable/).
#pragma once

namespace simwire::platform::posix {

class WakeChannel {
public:
    WakeChannel() = default;
    ~WakeChannel();
    WakeChannel(const WakeChannel&) = delete;
    WakeChannel& operator=(const WakeChannel&) = delete;

    // Makes the descriptors, non-blocking and closed on exec. 0 or the errno.
    int open();
    bool is_open() const { return read_fd_ >= 0; }
    // What to watch for reading.
    int fd() const { return read_fd_; }
    // Makes fd() readable until drain(). Safe from any thread; a channel that
    // is full already stays readable, which is all a signal has to do.
    void signal();
    // Empties the channel: fd() is no longer readable until the next signal.
    void drain();

private:
    int read_fd_ = -1;
    int write_fd_ = -1; // the same descriptor as read_fd_ for an eventfd
};

} // namespace simwire::platform::posix
