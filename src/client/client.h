// The client object behind one connection (ClientObject), its queue records, and the
// process-wide client state. The caller's handle is a ClientObject pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/config.h"
#include "platform/platform.h"
#include "protocol/framing.h"
#include "protocol/receive_blocks.h"
#include "status/status_codes.h"

namespace simwire {

class ClientObject;

enum class ConnectionState : uint32_t {
    kIdle,      // no transport, or it was closed
    kConnected, // the transport is up
};

enum class TransportKind : uint32_t {
    kSocket,
    kPipe,
};

enum class HostLinkState : uint32_t {
    kNone,        // not inside the simulator's process
    kWindowKnown, // the host window was found; no host id yet
    kRegistered,  // the registration was posted with the open reply's host id
};

// Why a connection failed, as recorded when it was disconnected.
enum class FailureReason : uint32_t {
    kNone = 0,
    kTooLarge = 1,     // a message size above the maximum
    kTooSmall = 2,     // a message size below 4
    kNoMemory = 3,     // no memory to queue messages or grow the buffer
    kZeroBytes = 4,    // a completion that moved no bytes: the peer closed
    kDisconnected = 5, // the transport's disconnect, broken pipe or reset
    kCancelled = 8,    // the I/O was cancelled
    kOther = 9,        // any other failed completion
};

// One queued heap buffer of the send queue.
struct QueueNode {
    QueueNode* next = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    uint32_t connection_serial = 0;
    uint32_t message_count = 1;
};

// A first-in first-out list of QueueNodes with its own lock.
struct LockedQueue {
    platform::Lock* lock = nullptr;
    QueueNode* head = nullptr;
    QueueNode* tail = nullptr;
    uint32_t count = 0; // messages
    uint32_t total = 0; // bytes

    void append(QueueNode* node); // under the lock
    QueueNode* take_head();       // under the lock; null when empty
    QueueNode* take_all();        // under the lock; the detached list
};

// Frees a detached list of nodes whose buffers are the client's own.
void free_node_list(QueueNode* node);

// The blocks whose messages wait for the caller, oldest first, with its own
// lock. The reader publishes into the block it reads into while that block is
// the last one; a block leaves when the caller has taken all of it and the
// reader has moved on (or something was queued after it).
struct DispatchQueue {
    platform::Lock* lock = nullptr;
    ReceiveBlock* head = nullptr;
    ReceiveBlock* tail = nullptr;
    uint32_t count = 0; // messages the caller has not reached yet

    void append(ReceiveBlock* block); // under the lock
};

enum class IoDirection : uint32_t {
    kRead,
    kWrite,
};

// The per-direction overlapped block. The completion routine gets back to the
// owner and the direction from the Overlapped alone, its first member.
struct IoContext {
    platform::Overlapped overlapped;
    ClientObject* owner;
    IoDirection direction;
    platform::IoBuffer io_buffer;
    uint32_t transferred_word; // filled by the socket call; nothing reads it
    uint32_t flags_word;
};

// Requests built in a block that the host handed out, not yet submitted.
struct HostSendBlock {
    uint8_t* block;
    uint32_t length;
};

// The record that the client posts to the host window (32 bytes on the wire).
struct HostRegistration {
    uint8_t bytes[32];
};

using HostAllocateFn = void* (*)(uint32_t host_id, uint32_t serial, uint32_t length);
using HostDiscardFn = void (*)(uint32_t host_id, uint32_t serial, void* block);
using HostSubmitFn = void (*)(uint32_t host_id, uint32_t serial, uint32_t length, void* block);
using HostReleaseFn = void (*)(uint32_t host_id, uint32_t serial, void* data);

struct HostFunctions {
    HostAllocateFn host_allocate = nullptr;
    HostDiscardFn host_discard = nullptr;
    HostSubmitFn host_submit = nullptr;
    HostReleaseFn host_release = nullptr;
};

// The client behind one connection: its transport (handle, state, send queue,
// receive buffer, the failure it recorded) and what its caller sees (the
// dispatch queue, the notification target, the send buffer that requests are
// built in, the host link). The caller's handle points at one.
class ClientObject {
public:
    static constexpr uint32_t kSendBufferCapacity = kMaxMessageSize;

    explicit ClientObject(TransportKind kind);
    ~ClientObject();
    ClientObject(const ClientObject&) = delete;
    ClientObject& operator=(const ClientObject&) = delete;

    // Stores the handle and prepares the object for the attached transport.
    void attach_handle(platform::IoHandle handle, uint32_t family, uint32_t max_receive_size,
                       bool disable_nagle);
    // Opens the transport that this object's kind names, then starts reading.
    // 0 when connected, 1 when not.
    int connect_transport(uint32_t family, const char* address, const char* port,
                          uint32_t max_receive_size, bool disable_nagle);
    // A fresh connection state: queues emptied, a new serial, the pipe's
    // events made anew; the transport counts as connected.
    void reset_connection();
    // Closes the transport. A reason other than kNone records the failure
    // with `code` and tells the caller.
    void disconnect(FailureReason reason, int32_t code);

    // Hands on the whole messages that one read completed, where they lie in
    // the block read into. Sets `hold` when the queue is full, so that the
    // next read waits for the application. 0, or 1 without memory.
    int on_message_run(const MessageRun& run, bool* hold);
    // Messages of a read were queued: one wake of the caller for them all.
    void on_pending_receive();
    // The application's look for more: accounts for what it took, moves to
    // the next block when it is done with its own, and starts the held read
    // again once the queue has drained to half its limit. True when there are
    // bytes to take in the taken block.
    bool refresh_take();
    // Lets go of every queued block: the caller's take is over for good.
    void drop_dispatch_queue();
    // Posts the window message and sets the event of the caller.
    void notify_caller();

    // The transport.
    platform::IoHandle handle = platform::kInvalidIoHandle;
    std::atomic<ConnectionState> state{ConnectionState::kIdle};
    uint32_t last_system_error = 0;
    int32_t failure_code = 0;
    TransportKind transport_kind;
    uint32_t bytes_received_word = 0;

    LockedQueue send_queue;
    bool write_in_progress = false;
    // The most request bytes that may wait in the send queue and the write in
    // flight; a commit beyond it is refused.
    uint32_t max_send_queue_size = kDefaultMaxSendQueueSize;

    // Where reads land, under the state lock.
    BlockCursor reader;
    platform::Lock state_lock;
    bool state_lock_ready = false;
    MessageRecord* message_record = nullptr;

    uint32_t address_family = 0;
    bool disable_nagle = false;

    IoContext read_block{};
    IoContext write_block{};
    // The block whose write is in flight, and how much of it has gone out.
    uint8_t* current_send_block = nullptr;
    uint32_t current_send_size = 0;
    uint32_t current_send_done = 0;

    std::atomic<uint32_t> connection_serial{0};
    uint32_t max_receive_size = 1024;
    std::atomic<int32_t> reference_count{1};
    std::atomic<FailureReason> failure_reason{FailureReason::kNone};

    // What the caller sees.
    DispatchQueue dispatch_queue;
    // Bytes of queued messages at which reading stops; set before the first read.
    uint32_t receive_queue_limit = kDefaultReceiveQueueLimit;
    // Under the dispatch queue's lock: the bytes of the queued nodes and of the
    // one being taken from, and whether a read was held back by a full queue.
    uint64_t queued_bytes = 0;
    bool reading_held = false;
    platform::WindowHandle notify_window = nullptr;
    uint32_t notify_message = 0;
    uint32_t send_capacity = kSendBufferCapacity;
    // Left uninitialised: each packet is zeroed as it is reserved.
    uint8_t send_buffer[kSendBufferCapacity];
    uint8_t* send_start = send_buffer;
    uint8_t* send_write = send_buffer;
    uint32_t last_send_id = 0;
    // Our own handle on the caller's event (a duplicate), so that a late
    // completion after the caller closed its handle still signals a live event.
    std::atomic<platform::EventHandle> notify_event{nullptr};
    // The block whose messages are being taken (the lent message lies in it),
    // the offset of its next message and the end of what the taker has seen
    // published; the application's thread only.
    ReceiveBlock* take_block = nullptr;
    uint32_t take_offset = 0;
    uint32_t take_end = 0;
    uint32_t take_accounted = 0;  // bytes up to here are out of queued_bytes
    uint32_t take_seen_count = 0; // messages of the block out of the queue's count
    // Neighbours in the open-client list.
    ClientObject* previous = nullptr;
    ClientObject* next = nullptr;

    // The host link.
    std::atomic<uint32_t> host_id{0};
    std::atomic<HostLinkState> host_link_state{HostLinkState::kNone};
    platform::WindowHandle host_window = nullptr;
    HostRegistration registration{};
    HostFunctions host_functions;
    std::atomic<bool> host_table_received{false};
    std::vector<HostSendBlock> host_send_blocks;
};

// ---------------------------------------------------------------------------
// Process-wide client state.

// The open-client list: every ClientObject from its construction to its
// teardown. Host callbacks walk it on the host's threads, so it is guarded.
platform::Lock& open_client_list_lock();
bool open_client_list_empty();
// Finds the client with this serial and host id and takes a reference on it
// (the caller drops it with release_reference); null when none.
ClientObject* find_open_client(uint32_t serial, uint32_t host_id);
// Every client joins the list as it is constructed and leaves it at its
// teardown (or, at the latest, its destruction).
void link_open_client(ClientObject* client);
void unlink_open_client(ClientObject* client);

int32_t live_client_count();
int32_t live_connection_count();
// Waits until no connection is live, at most `limit_ms`; false when some
// still were then.
bool wait_for_no_live_connections(uint32_t limit_ms);
// Every ClientObject ever made: one per connection attempt.
uint64_t clients_created();
// Process-wide counter of connection serials: never 0, after the largest comes 1.
uint32_t next_connection_serial();
// For tests: sets the counter so that the next serial is `value` + 1.
void set_connection_serial_counter(uint32_t value);

// ---------------------------------------------------------------------------
// Operations on the object.

int set_notification_target(ClientObject* client, platform::WindowHandle window,
                            uint32_t message_id, platform::EventHandle event);
bool is_failed(const ClientObject* client);
// Drops one reference; true when this call deleted the object.
bool release_reference(ClientObject* client);
void add_reference(ClientObject* client);

// Send path.
enum class ReserveResult {
    kReserved, // the packet is zeroed, its send id stamped
    kNoRoom,   // no client, or the send buffer cannot hold the size
    kFailed,   // the client has failed: last_client_error tells how
};
ReserveResult reserve_packet(ClientObject* client, uint8_t** packet, uint32_t size);
// Reserves a request of `size` bytes and writes its header: kOk with the
// packet, or the result that the request gives as things stand (the recorded
// failure code of a failed client, else kFail).
HRESULT begin_request(ClientObject* client, uint32_t size, uint32_t packet_id, uint8_t** packet);
enum class CommitResult {
    kCommitted,   // queued (or, on a connection that is down, dropped without a word)
    kNothing,     // nothing to commit
    kQueueFull,   // refused: the packets built since the last commit are dropped
    kOutOfMemory, // no memory to queue them: they are dropped, never sent later
};
CommitResult commit_packet(ClientObject* client);
int discard_packet(ClientObject* client, uint8_t* packet, uint32_t size);
int last_client_error(const ClientObject* client, uint32_t* system_error, uint32_t* code);
enum class QueueResult { kQueued, kNotConnected, kFull };
// Queues the node and starts writing; the node is freed unless queued.
QueueResult queue_for_send(ClientObject* client, QueueNode* node);
bool start_next_write(ClientObject* client, bool from_completion);
// From a write completion, under the state lock: finishes a block that went
// out in part, else starts the next one.
void continue_write(ClientObject* client, uint32_t bytes);

// Receive path.
void issue_read(ClientObject* client);
// The failure reason that a failed completion's status gives: kDisconnected
// for the transport's disconnects, kCancelled, or kOther.
FailureReason failure_reason_for_status(uint32_t status);
void on_io_completed(uint32_t status, uint32_t bytes, platform::Overlapped* overlapped);
// Queues a message that the host lent (a block of kind kHost, whole and sealed).
void enqueue_host_block(ClientObject* client, ReceiveBlock* block);
// Gives a block back to its owner: the pool, or the host.
void release_block(ClientObject* client, ReceiveBlock* block);

// Opening and closing.
bool ensure_winsock();
bool winsock_started();
enum class ConnectResult {
    kConnected,      // the handle is set
    kNoTransport,    // no step of the chain connected
    kMissingSection, // the configuration index names a section that no file has
};
struct OpenReport;
// `report` (may be null) gets every attempt of the chain.
ConnectResult connect_client(ClientObject** handle, uint32_t configuration_index,
                             OpenReport* report = nullptr);
int tear_down_client(ClientObject* client);

// Host link.
platform::WindowHandle detect_host_window();
void post_host_registration(ClientObject* client, const uint8_t* message, uint32_t size);
int receive_host_table(const void* record);
void receive_host_message(uint32_t host_id, uint32_t serial, uint32_t size, void* message);

} // namespace simwire
