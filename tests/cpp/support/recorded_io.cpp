/*
 * Starts reads and writes on a pipe or socket handle and records how they complete. start_read and
 * start_write hand the Operation's Overlapped to the platform, and record_completion casts that
 * pointer back to the Operation, so the Operation has to live until its completion is recorded. A
 * completion first waits on one latch, then opens another, then records itself, which lets a test
 * force an order between two operations.
 */
#include "support/recorded_io.h"

namespace simwire::test {

void record_completion(uint32_t status, uint32_t bytes, platform::Overlapped* overlapped) {
    auto* op = reinterpret_cast<Operation*>(overlapped);
    if (op->waits_for) {
        const bool through = op->waits_for->wait(std::chrono::seconds(10));
        std::lock_guard<std::mutex> guard(op->mutex);
        op->waited_through = through;
    }
    // Before the completion is recorded: once it is, the test may end and
    // take the latch with it.
    if (op->opens)
        op->opens->open();
    std::lock_guard<std::mutex> guard(op->mutex);
    op->completions.push_back({status, bytes, std::this_thread::get_id(), overlapped->internal,
                               overlapped->internal_high});
    // Notified with the mutex still held: a waiter cannot return, and destroy the Operation with
    // its condition variable, before this call is done.
    op->changed.notify_all();
}

uint32_t start_read(Transport transport, platform::IoHandle handle, Operation& op, void* buffer,
                    uint32_t length) {
    if (transport == Transport::kPipe)
        return platform::pipe_read(handle, buffer, length, &op.overlapped);
    op.socket_buffer = {length, static_cast<char*>(buffer)};
    op.flags = 0;
    return platform::socket_recv(handle, &op.socket_buffer, &op.transferred, &op.flags,
                                 &op.overlapped);
}

uint32_t start_write(Transport transport, platform::IoHandle handle, Operation& op,
                     const void* data, uint32_t length) {
    if (transport == Transport::kPipe)
        return platform::pipe_write(handle, data, length, &op.overlapped);
    op.socket_buffer = {length, static_cast<char*>(const_cast<void*>(data))};
    return platform::socket_send(handle, &op.socket_buffer, &op.transferred, &op.overlapped);
}

void close_handle(Transport transport, platform::IoHandle handle) {
    if (transport == Transport::kPipe)
        platform::close_pipe(handle);
    else
        platform::close_socket(handle);
}

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    // i * 7 alone would repeat after 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is
    // 1793 & 0xFF = 1.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

} // namespace simwire::test
