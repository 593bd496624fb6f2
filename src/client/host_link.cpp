// The in-process host link: when the client runs inside the simulator's own
// process it announces itself to the simulator's main window and, once the
// open reply carries a host id, registers for a direct channel beside the
// pipe or socket.
#include <cstddef>
#include <cstring>
#include <new>

#include "client/client.h"
#include "protocol/records.h"
#include "protocol/wire.h"
#include "simwire/peer_names.h"

namespace simwire {

namespace {

// Runs a handshake that gives an in-process host a way to call the client directly.
// detect_host_window runs before any transport is tried, and connect_client stores its window once
// connected. Each message lent by client_get_next_dispatch passes through post_host_registration,
// which acts on an open reply carrying a host id and posts two callback addresses. The host
// answers through receive_host_table and delivers through receive_host_message, into the same
// dispatch queue the pipe or socket fills. Serial and host id together pick the client in both
// callbacks.
constexpr uint32_t kWmCommand = 0x0111;
constexpr uintptr_t kHostCommand = 0x0002002A;
constexpr uint32_t kRegistrationKind = 1;
constexpr uint32_t kFunctionTableKind = 2;

#pragma pack(push, 1)

// What the client posts to the host window once it knows its host id.
struct RegistrationRecord {
    uint32_t size;
    uint32_t kind;
    uint32_t host_id;
    uint32_t serial;
    uint64_t receive_table;   // the address of receive_host_table
    uint64_t receive_message; // the address of receive_host_message
};

// What the host hands back to receive_host_table.
struct FunctionTableRecord {
    uint32_t size;
    uint32_t kind;
    uint32_t host_id;
    uint32_t serial;
    uint64_t host_allocate;
    uint64_t host_discard;
    uint64_t host_submit;
    uint64_t host_release;
};

#pragma pack(pop)

// Four 4-byte fields and two 8-byte addresses make 16 + 16 = 32 bytes; the table's four addresses
// make 16 + 32 = 48. The registration is written by offset into the client's own buffer, so the
// two sizes must agree.
static_assert(sizeof(RegistrationRecord) == sizeof(HostRegistration), "registration is 32 bytes");
static_assert(sizeof(FunctionTableRecord) == 48, "function table is 48 bytes");
constexpr uint32_t kRegistrationSize = sizeof(RegistrationRecord);
constexpr uint32_t kFunctionTableSize = sizeof(FunctionTableRecord);

using MainWindowFn = platform::WindowHandle (*)();

} // namespace

// A null return at any step only means no direct channel: connect_client goes on with the pipe or
// TCP regardless.
platform::WindowHandle detect_host_window() {
    auto get_window =
        reinterpret_cast<MainWindowFn>(platform::main_program_export(peer::kHostExport));
    if (!get_window)
        return nullptr;
    platform::WindowHandle window = get_window();
    if (!window)
        return nullptr;
    // The messages posted to this window carry raw pointers, which mean something only within the
    // same address space.
    if (platform::window_process_id(window) != platform::current_process_id())
        return nullptr;
    void* module = nullptr;
    if (!platform::pin_own_module(&module))
        return nullptr;
    platform::post_message(window, kWmCommand, kHostCommand, reinterpret_cast<intptr_t>(module));
    return window;
}

void post_host_registration(ClientObject* client, const uint8_t* message, uint32_t size) {
    if (size != kOpenReplySize ||
        wire::get_u32(message + offsetof(SIM_RECV, dwID)) != SIM_RECV_ID_OPEN)
        return;
    // Both conditions fail once the two stores below are made, so a repeated open reply posts
    // nothing.
    if (client->host_id.load() != 0 ||
        client->host_link_state.load() != HostLinkState::kWindowKnown)
        return;
    const uint32_t host_id = wire::get_u32(message + kOpenReplyHostIdOffset);
    if (host_id == 0)
        return;
    // Set before posting, because the host may answer at once on another thread and
    // find_open_client matches on this id.
    client->host_id = host_id;
    client->host_link_state = HostLinkState::kRegistered;
    // The record lives in the client because posting passes only its address and returns before
    // the host reads it; a local buffer would be gone by then.
    uint8_t* r = client->registration.bytes;
    wire::put_u32(r + offsetof(RegistrationRecord, size), kRegistrationSize);
    wire::put_u32(r + offsetof(RegistrationRecord, kind), kRegistrationKind);
    wire::put_u32(r + offsetof(RegistrationRecord, host_id), host_id);
    wire::put_u32(r + offsetof(RegistrationRecord, serial), client->connection_serial.load());
    wire::put_u64(r + offsetof(RegistrationRecord, receive_table),
                  reinterpret_cast<uint64_t>(&receive_host_table));
    wire::put_u64(r + offsetof(RegistrationRecord, receive_message),
                  reinterpret_cast<uint64_t>(&receive_host_message));
    platform::post_message(client->host_window, kWmCommand, kHostCommand,
                           reinterpret_cast<intptr_t>(r));
}

int receive_host_table(const void* record) {
    if (!record)
        return 0;
    const auto* r = static_cast<const uint8_t*>(record);
    if (wire::get_u32(r + offsetof(FunctionTableRecord, size)) != kFunctionTableSize ||
        wire::get_u32(r + offsetof(FunctionTableRecord, kind)) != kFunctionTableKind)
        return 0;
    // Held throughout, so that two tables for one client cannot both be taken
    // and a client being closed cannot go away under us.
    platform::LockGuard guard(open_client_list_lock());
    // The lookup locks the list again on this thread, so that lock must be re-entrant. It also
    // adds a reference, dropped below whether or not the table is taken.
    ClientObject* client =
        find_open_client(wire::get_u32(r + offsetof(FunctionTableRecord, serial)),
                         wire::get_u32(r + offsetof(FunctionTableRecord, host_id)));
    if (!client)
        return 0;
    int taken = 0;
    // The first table wins; a later one leaves the pointers alone and returns 0.
    if (!client->host_table_received.load()) {
        HostFunctions& f = client->host_functions;
        f.host_allocate = reinterpret_cast<HostAllocateFn>(
            wire::get_u64(r + offsetof(FunctionTableRecord, host_allocate)));
        f.host_discard = reinterpret_cast<HostDiscardFn>(
            wire::get_u64(r + offsetof(FunctionTableRecord, host_discard)));
        f.host_submit = reinterpret_cast<HostSubmitFn>(
            wire::get_u64(r + offsetof(FunctionTableRecord, host_submit)));
        f.host_release = reinterpret_cast<HostReleaseFn>(
            wire::get_u64(r + offsetof(FunctionTableRecord, host_release)));
        // Stored last with release order, so a thread that sees true through an acquire load also
        // sees all four pointers.
        client->host_table_received.store(true, std::memory_order_release);
        taken = 1;
    }
    release_reference(client);
    return taken;
}

// The list lock is free again once the lookup returns, so the added reference alone keeps the
// client alive until the end.
void receive_host_message(uint32_t host_id, uint32_t serial, uint32_t size, void* message) {
    ClientObject* client = find_open_client(serial, host_id);
    if (!client)
        return;
    auto* block = new (std::nothrow) ReceiveBlock;
    if (block) {
        // This kind makes release_block return the data through host_release instead of handing
        // the block to block_give.
        block->kind = BlockKind::kHost;
        block->data = static_cast<uint8_t*>(message);
        block->capacity = size;
        block->connection_serial = serial;
        enqueue_host_block(client, block);
    } else if (client->host_functions.host_release) {
        client->host_functions.host_release(host_id, serial,
                                            message); // cannot queue it: give it back
    }
    release_reference(client);
}

} // namespace simwire
