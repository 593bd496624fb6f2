/* simwire: the C interface, for C programs and for other languages' foreign
 * function interfaces (C#, Rust, Go, Node, Python's ctypes).
 *
 *     simwire_client* client = NULL;
 *     if (simwire_connect("my gauge", NULL, &client) != SIMWIRE_OK) {
 *         fprintf(stderr, "%s\n", simwire_last_error_text());
 *         return 1;
 *     }
 *     simwire_datum datums[] = {{"ALTITUDE", "feet", NULL, SIMWIRE_DATA_TYPE_FLOAT64, 0}};
 *     simwire_data_set* set = NULL;
 *     simwire_request* request = NULL;
 *     simwire_client_data_set(client, datums, 1, &set);
 *     simwire_client_request(client, set, 0, SIMWIRE_PERIOD_SECOND, 0, &request);
 *     simwire_item* item = NULL;
 *     while (simwire_client_receive(client, 5000, &item) == SIMWIRE_OK) {
 *         double feet;
 *         if (simwire_item_double(item, 0, &feet) == SIMWIRE_OK)
 *             printf("%.0f ft\n", feet);
 *         simwire_item_free(item);
 *     }
 *     simwire_client_free(client);
 *
 * Results. Every function that can fail returns a simwire_result: SIMWIRE_OK
 * (0), a positive outcome that is no failure (SIMWIRE_TIMEOUT,
 * SIMWIRE_INTERRUPTED), or a negative error. No C++ exception ever leaves the
 * library. After an error, simwire_last_error_text() and
 * simwire_last_error_message() give a complete sentence saying what went
 * wrong, and simwire_last_error_status() the library's status code (for
 * example 0xC000014B when the simulator closed the pipe). These describe the
 * latest call of the calling thread; a call that succeeds clears them.
 *
 * Handles. simwire_client, simwire_data_set, simwire_request,
 * simwire_subscription and simwire_item are opaque handles made by the
 * library and released by their simwire_..._free function (NULL may be
 * freed). The library checks every handle it is given: NULL, one already
 * freed, or one of another kind is refused with SIMWIRE_ERROR_BAD_HANDLE,
 * never followed. Handle values are never reused.
 *
 * Memory. Whatever the library allocates, the caller frees with the matching
 * simwire_..._free. Text that the library hands out through a const char**
 * stays valid as long as the handle it came from; it is UTF-8, with its length
 * given beside it and a NUL after it. Text given to the library is UTF-8 and
 * ends with a NUL; the library copies what it keeps.
 *
 * Threads. A client is used by one thread at a time, except for
 * simwire_client_close, simwire_client_interrupt, simwire_client_closed,
 * simwire_client_connected, simwire_client_free, simwire_request_cancel and
 * simwire_subscription_cancel, which any thread may call at any moment. A
 * simwire_client_receive waiting in one thread returns SIMWIRE_INTERRUPTED when
 * another thread interrupts the client, and SIMWIRE_ERROR_CLIENT_CLOSED when
 * another thread closes or frees it. Data set, request,
 * subscription and item handles may be read from any thread. */
#ifndef SIMWIRE_H
#define SIMWIRE_H

#include <stddef.h>
#include <stdint.h>

#include "simwire/export.h"
#include "simwire/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Results and errors                                                        */

typedef int32_t simwire_result;

enum simwire_result_code {
    SIMWIRE_OK = 0,
    /* simwire_client_receive: the time-out passed with nothing to hand out. */
    SIMWIRE_TIMEOUT = 1,
    /* simwire_client_receive: stopped by simwire_client_interrupt, or by
     * another thread closing or freeing the client. */
    SIMWIRE_INTERRUPTED = 2,

    /* A failure that none of the codes below names; the status code says
     * more (for example a request refused for a full send queue). */
    SIMWIRE_ERROR = -1,
    /* An argument is wrong: a NULL out-pointer, a bad option, a datum
     * refused, text that is too long or holds a NUL. */
    SIMWIRE_ERROR_INVALID_ARGUMENT = -2,
    /* The handle is NULL, was freed, or is of another kind. */
    SIMWIRE_ERROR_BAD_HANDLE = -3,
    /* No simulator could be reached; the message lists every attempt. */
    SIMWIRE_ERROR_NO_SIMULATOR = -4,
    /* The connect time-out passed before a simulator answered. */
    SIMWIRE_ERROR_CONNECT_TIMEOUT = -5,
    /* The connection failed; simwire_last_error_status() is the status the
     * library recorded. */
    SIMWIRE_ERROR_CONNECTION_LOST = -6,
    /* The client is closed (also: a request or subscription whose client is
     * closed). */
    SIMWIRE_ERROR_CLIENT_CLOSED = -7,
    /* The buffer given is too small; the length needed was stored. */
    SIMWIRE_ERROR_BUFFER_TOO_SMALL = -8,
    /* The item is of another kind, or the field holds another type than the
     * one asked for. */
    SIMWIRE_ERROR_WRONG_TYPE = -9,
    /* No field of that index or name. */
    SIMWIRE_ERROR_NOT_FOUND = -10,
    SIMWIRE_ERROR_OUT_OF_MEMORY = -11,
    /* A fault inside the library (a bug); the message says what. */
    SIMWIRE_ERROR_INTERNAL = -12
};

/* The name of a result ("SIMWIRE_ERROR_BAD_HANDLE"); "SIMWIRE_UNKNOWN" for a
 * number that is none. The text is static. */
SIMWIRE_API const char* simwire_result_name(simwire_result result);

/* The message of the calling thread's latest error, NUL-terminated; "" when
 * its latest call succeeded. Valid until the thread's next simwire call. */
SIMWIRE_API const char* simwire_last_error_text(void);

/* The same message copied into `buffer` with a NUL after it. `*length`
 * (when not NULL) receives the message's length without the NUL. Returns
 * SIMWIRE_ERROR_BUFFER_TOO_SMALL, writing nothing, when `capacity` is not
 * more than that length (NULL and 0 ask for the length alone). Does not
 * change the latest error. */
SIMWIRE_API simwire_result simwire_last_error_message(char* buffer, size_t capacity,
                                                      size_t* length);

/* The library's status code of the calling thread's latest error (an HRESULT
 * such as 0x80070057, or the status a lost connection recorded such as
 * 0xC000014B, as a signed number); 0 when its latest call succeeded. */
SIMWIRE_API int32_t simwire_last_error_status(void);

/* The version of the library that runs ("0.1.0"); SIMWIRE_VERSION_STRING is
 * that of the headers a program was compiled with. */
SIMWIRE_API const char* simwire_version(void);

/* ------------------------------------------------------------------------ */
/* The protocol's enumerations (their wire values)                           */

enum simwire_data_type {
    /* In a simwire_datum: FLOAT64, the type when none is named. */
    SIMWIRE_DATA_TYPE_DEFAULT = 0,
    SIMWIRE_DATA_TYPE_INT32 = 1,
    SIMWIRE_DATA_TYPE_INT64 = 2,
    SIMWIRE_DATA_TYPE_FLOAT32 = 3,
    SIMWIRE_DATA_TYPE_FLOAT64 = 4,
    SIMWIRE_DATA_TYPE_STRING8 = 5,
    SIMWIRE_DATA_TYPE_STRING32 = 6,
    SIMWIRE_DATA_TYPE_STRING64 = 7,
    SIMWIRE_DATA_TYPE_STRING128 = 8,
    SIMWIRE_DATA_TYPE_STRING256 = 9,
    SIMWIRE_DATA_TYPE_STRING260 = 10
    /* STRINGV and the structure types have no fixed layout: refused. */
};

enum simwire_period {
    SIMWIRE_PERIOD_NEVER = 0,
    SIMWIRE_PERIOD_ONCE = 1,
    SIMWIRE_PERIOD_VISUAL_FRAME = 2,
    SIMWIRE_PERIOD_SIM_FRAME = 3,
    SIMWIRE_PERIOD_SECOND = 4
};

enum simwire_item_kind {
    SIMWIRE_ITEM_OPENED = 1,
    SIMWIRE_ITEM_DATA = 2,
    SIMWIRE_ITEM_EVENT = 3,
    SIMWIRE_ITEM_REFUSED = 4,
    SIMWIRE_ITEM_QUIT = 5,
    SIMWIRE_ITEM_RAW = 6,
    SIMWIRE_ITEM_RECONNECTED = 7
};

/* What a refused call had made (simwire_refused.source_kind). */
enum simwire_source_kind {
    SIMWIRE_SOURCE_NONE = 0, /* unknown, or no handle */
    SIMWIRE_SOURCE_DATA_SET = 1,
    SIMWIRE_SOURCE_REQUEST = 2,
    SIMWIRE_SOURCE_SUBSCRIPTION = 3
};

/* ------------------------------------------------------------------------ */
/* Handles                                                                   */

typedef struct simwire_client simwire_client;
typedef struct simwire_data_set simwire_data_set;
typedef struct simwire_request simwire_request;
typedef struct simwire_subscription simwire_subscription;
typedef struct simwire_item simwire_item;

/* ------------------------------------------------------------------------ */
/* Connecting                                                                */

/* Options of simwire_connect. Fill them with simwire_connect_options_init
 * first: `size` tells the library which version of this structure it reads. */
typedef struct simwire_connect_options {
    uint32_t size;              /* sizeof(simwire_connect_options) */
    uint32_t config_index;      /* the configuration file's section, ... */
    int32_t use_config_index;   /* ... read only when this is not 0; else the
                                   built-in settings, no file read */
    int32_t reconnect;          /* not 0: reopen after a loss or a quit */
    int32_t wait;               /* not 0: keep trying until a simulator answers */
    int32_t reserved;           /* 0 */
    int64_t timeout_ms;         /* bounds connecting; < 0: none */
    int64_t backoff_first_ms;   /* first pause between attempts (500) */
    int64_t backoff_longest_ms; /* longest pause (10000) */
} simwire_connect_options;

/* The defaults: built-in settings, no reconnect, no time-out, back-off 500 ms
 * doubling to 10000 ms. */
SIMWIRE_API void simwire_connect_options_init(simwire_connect_options* options);

/* Opens a connection and returns once the simulator answered the handshake
 * (its SIMWIRE_ITEM_OPENED item is the first that simwire_client_receive
 * hands out). `name`: the application's name, at most 255 bytes. `options`:
 * NULL for the defaults. On success `*client` is a new handle; on failure it
 * is set to NULL and the result is SIMWIRE_ERROR_NO_SIMULATOR (the message
 * lists every attempt), SIMWIRE_ERROR_CONNECT_TIMEOUT or
 * SIMWIRE_ERROR_INVALID_ARGUMENT. */
SIMWIRE_API simwire_result simwire_connect(const char* name, const simwire_connect_options* options,
                                           simwire_client** client);

/* Closes the connection (sending what is still buffered). Any thread; later
 * calls do nothing; a receive waiting meanwhile returns
 * SIMWIRE_ERROR_CLIENT_CLOSED. The handle stays valid until freed. */
SIMWIRE_API simwire_result simwire_client_close(simwire_client* client);

/* Closes the client and releases its handle. Any thread: a receive waiting
 * meanwhile returns SIMWIRE_ERROR_CLIENT_CLOSED. Its data sets, requests and
 * subscriptions stay valid handles (their calls then fail with
 * SIMWIRE_ERROR_CLIENT_CLOSED). NULL is ignored. */
SIMWIRE_API simwire_result simwire_client_free(simwire_client* client);

/* `*closed`: 1 once the client was closed, else 0. Any thread. */
SIMWIRE_API simwire_result simwire_client_closed(const simwire_client* client, int32_t* closed);

/* `*connected`: 1 while the connection is up (not closed, lost or
 * reconnecting), else 0. Any thread. */
SIMWIRE_API simwire_result simwire_client_connected(const simwire_client* client,
                                                    int32_t* connected);

/* Makes a waiting simwire_client_receive return SIMWIRE_INTERRUPTED; when none
 * waits, the next receive that finds nothing queued does. Any thread. */
SIMWIRE_API simwire_result simwire_client_interrupt(simwire_client* client);

/* ------------------------------------------------------------------------ */
/* Data sets, requests, subscriptions                                        */

/* One datum of a data set: the simulator's name, its unit (NULL: none, for
 * text and unitless values), the field name it is read by (NULL or "": lower
 * case, each run of other characters one underscore, "FUEL TANK:2" ->
 * "fuel_tank_2") and its type (a simwire_data_type). */
typedef struct simwire_datum {
    const char* name;
    const char* unit;
    const char* field;
    int32_t type;
    int32_t reserved; /* 0 */
} simwire_datum;

/* Declares a data definition of `count` datums (at least one, at most
 * 65536). Names, units and fields are unique, at most 255 bytes, without NUL;
 * a count or a text past its limit is refused (SIMWIRE_ERROR_INVALID_ARGUMENT)
 * before anything is allocated. */
SIMWIRE_API simwire_result simwire_client_data_set(simwire_client* client,
                                                   const simwire_datum* datums, size_t count,
                                                   simwire_data_set** data_set);

/* The client's id of the data definition. */
SIMWIRE_API simwire_result simwire_data_set_id(const simwire_data_set* data_set, uint32_t* id);

/* The number of fields, and the bytes of one record in a data message. */
SIMWIRE_API simwire_result simwire_data_set_layout(const simwire_data_set* data_set,
                                                   size_t* field_count, size_t* record_size);

/* Field `index`: its name (valid as long as the handle) and its type. */
SIMWIRE_API simwire_result simwire_data_set_field(const simwire_data_set* data_set, size_t index,
                                                  const char** field, size_t* field_length,
                                                  int32_t* type);

/* The index of a field or datum name; SIMWIRE_ERROR_NOT_FOUND when none. */
SIMWIRE_API simwire_result simwire_data_set_find(const simwire_data_set* data_set, const char* name,
                                                 size_t* index);

SIMWIRE_API simwire_result simwire_data_set_free(simwire_data_set* data_set);

/* Asks for the values of `data_set` for one object (0: the user's own) every
 * `period` (a simwire_period); `changed` not 0: only when they changed. */
SIMWIRE_API simwire_result simwire_client_request(simwire_client* client,
                                                  const simwire_data_set* data_set,
                                                  uint32_t object_id, int32_t period,
                                                  int32_t changed, simwire_request** request);

/* Asks once for the values of `data_set` for every object: one data item per
 * object, numbered by `entry` of `count`. */
SIMWIRE_API simwire_result simwire_client_request_by_type(simwire_client* client,
                                                          const simwire_data_set* data_set,
                                                          simwire_request** request);

SIMWIRE_API simwire_result simwire_request_id(const simwire_request* request, uint32_t* id);

/* Stops the request. Any thread; a second call does nothing.
 * SIMWIRE_ERROR_CLIENT_CLOSED when its client is closed. */
SIMWIRE_API simwire_result simwire_request_cancel(simwire_request* request);

SIMWIRE_API simwire_result simwire_request_free(simwire_request* request);

/* Subscribes to a system event by name ("Pause", "1sec"). */
SIMWIRE_API simwire_result simwire_client_subscribe(simwire_client* client, const char* event_name,
                                                    simwire_subscription** subscription);

SIMWIRE_API simwire_result simwire_subscription_id(const simwire_subscription* subscription,
                                                   uint32_t* id);

/* Unsubscribes. Any thread; a second call does nothing. */
SIMWIRE_API simwire_result simwire_subscription_cancel(simwire_subscription* subscription);

SIMWIRE_API simwire_result simwire_subscription_free(simwire_subscription* subscription);

/* ------------------------------------------------------------------------ */
/* Receiving                                                                 */

/* The next item into `*item` (SIMWIRE_OK; free it with simwire_item_free), or
 * `*item` NULL with SIMWIRE_TIMEOUT when `timeout_ms` passed with nothing
 * (< 0: no limit; TIMEOUT only once the time has passed),
 * SIMWIRE_INTERRUPTED when simwire_client_interrupt ended the wait (also one
 * that raced with the time-out), or SIMWIRE_ERROR_CLIENT_CLOSED when the
 * client was closed before or meanwhile. A lost connection gives
 * SIMWIRE_ERROR_CONNECTION_LOST once every message that came before it was
 * handed out (with `reconnect` the client reconnects instead and hands out a
 * SIMWIRE_ITEM_RECONNECTED item). */
SIMWIRE_API simwire_result simwire_client_receive(simwire_client* client, int64_t timeout_ms,
                                                  simwire_item** item);

/* Called by simwire_client_poll for each item, with the `context` given to
 * it. `item` is lent for the call alone: read it with the simwire_item_*
 * readers, never free it, and copy out what is kept. Return 0 to go on, any
 * other value to end the batch there (the items after it stay queued). */
typedef int32_t (*simwire_visit)(void* context, const simwire_item* item);

/* The fast loop: waits up to `timeout_ms` (as simwire_client_receive does)
 * for the first item, then calls `visit` for each item that is ready, oldest
 * first, and sets `*handled` to how many it was given. SIMWIRE_OK when it
 * handled at least one; else `*handled` 0 with SIMWIRE_TIMEOUT,
 * SIMWIRE_INTERRUPTED, SIMWIRE_ERROR_CLIENT_CLOSED or
 * SIMWIRE_ERROR_CONNECTION_LOST, as simwire_client_receive returns them.
 * Saves the making and freeing of a handle per item; `visit` must not
 * receive or poll on the same client (SIMWIRE_ERROR_INVALID_ARGUMENT). */
SIMWIRE_API simwire_result simwire_client_poll(simwire_client* client, simwire_visit visit,
                                               void* context, int64_t timeout_ms, size_t* handled);

SIMWIRE_API simwire_result simwire_item_free(simwire_item* item);

/* The item's kind, a simwire_item_kind. */
SIMWIRE_API simwire_result simwire_item_kind(const simwire_item* item, int32_t* kind);

/* Each structure below describes one kind of item; its text pointers stay
 * valid as long as the item. Asking an item of another kind for one gives
 * SIMWIRE_ERROR_WRONG_TYPE. */

/* SIMWIRE_ITEM_OPENED: the simulator answered the handshake. Versions are
 * major, minor, build major, build minor. */
typedef struct simwire_opened {
    const char* application_name;
    size_t application_name_length;
    uint32_t application_version[4];
    uint32_t server_version[4];
} simwire_opened;
SIMWIRE_API simwire_result simwire_item_opened(const simwire_item* item, simwire_opened* opened);

/* SIMWIRE_ITEM_DATA: the values of a data set for one object. The values
 * themselves are read with simwire_item_double and its siblings. */
typedef struct simwire_data {
    uint32_t request_id;
    uint32_t data_set_id;
    uint32_t object_id;
    uint32_t entry; /* this object's number among `count` (by-type requests) */
    uint32_t count;
    uint32_t reserved;
    size_t field_count;
    size_t record_size;
} simwire_data;
SIMWIRE_API simwire_result simwire_item_data(const simwire_item* item, simwire_data* data);

/* SIMWIRE_ITEM_EVENT: a subscribed event fired. */
typedef struct simwire_event {
    uint32_t subscription_id;
    uint32_t data;
    const char* name;
    size_t name_length;
} simwire_event;
SIMWIRE_API simwire_result simwire_item_event(const simwire_item* item, simwire_event* event);

/* SIMWIRE_ITEM_REFUSED: the simulator refused a call. `code` is the
 * simulator's exception number, `call` names the call as it was made
 * ("subscribe(\"Bogus\")"; "" when unknown), `source_kind` and `source_id`
 * the handle it made, `index` the simulator's number of the argument at
 * fault. */
typedef struct simwire_refused {
    uint32_t code;
    uint32_t send_id;
    uint32_t index;
    int32_t source_kind; /* a simwire_source_kind */
    uint32_t source_id;
    uint32_t reserved;
    const char* call;
    size_t call_length;
} simwire_refused;
SIMWIRE_API simwire_result simwire_item_refused(const simwire_item* item, simwire_refused* refused);
/* SIMWIRE_ITEM_REFUSED: the refusal in words, as the Python client says it:
 * the argument at fault by its meaning and value ("the event name \"Bogus\"
 * is not recognised (NAME_UNRECOGNIZED)"), valid as long as the item. */
SIMWIRE_API simwire_result simwire_item_refused_reason(const simwire_item* item,
                                                       const char** reason, size_t* length);

/* SIMWIRE_ITEM_RAW: a message that matches none of the client's requests or
 * subscriptions, whole; `kind` is its message id. */
typedef struct simwire_raw {
    uint32_t kind;
    uint32_t reserved;
    const uint8_t* message;
    size_t size;
} simwire_raw;
SIMWIRE_API simwire_result simwire_item_raw(const simwire_item* item, simwire_raw* raw);

/* SIMWIRE_ITEM_RECONNECTED: the client reopened its connection after
 * `*attempts` tries and sent its data sets, requests and subscriptions again. */
SIMWIRE_API simwire_result simwire_item_reconnected(const simwire_item* item, uint32_t* attempts);

/* ------------------------------------------------------------------------ */
/* Values of a data item, by field index                                     */

/* Each reads field `index` of a SIMWIRE_ITEM_DATA item.
 * A field reads as its own type or one that holds every value of it: INT32
 * and FLOAT32 also as double, INT32 as int64. SIMWIRE_ERROR_NOT_FOUND for an
 * index past the last field, SIMWIRE_ERROR_WRONG_TYPE for a field of another
 * type (or an item that is not data); the message names what was asked, the
 * types the field gives and what the data set holds. */
SIMWIRE_API simwire_result simwire_item_double(const simwire_item* item, size_t index,
                                               double* value);
SIMWIRE_API simwire_result simwire_item_float(const simwire_item* item, size_t index, float* value);
SIMWIRE_API simwire_result simwire_item_int32(const simwire_item* item, size_t index,
                                              int32_t* value);
SIMWIRE_API simwire_result simwire_item_int64(const simwire_item* item, size_t index,
                                              int64_t* value);

/* A text field (STRING8 .. STRING260): the text up to its first NUL, which
 * `*text` points to (valid as long as the item; not NUL-terminated when the
 * text fills its field) with `*length` bytes. */
SIMWIRE_API simwire_result simwire_item_text(const simwire_item* item, size_t index,
                                             const char** text, size_t* length);

/* The same text copied into `buffer` with a NUL after it. `*length` (when
 * not NULL) receives the text's length; SIMWIRE_ERROR_BUFFER_TOO_SMALL,
 * writing nothing, when `capacity` is not more than it. */
SIMWIRE_API simwire_result simwire_item_copy_text(const simwire_item* item, size_t index,
                                                  char* buffer, size_t capacity, size_t* length);

/* The index of a field or datum name of the item's data set;
 * SIMWIRE_ERROR_NOT_FOUND when none. */
SIMWIRE_API simwire_result simwire_item_find(const simwire_item* item, const char* name,
                                             size_t* index);

/* The record's bytes, as the simulator sent them (little-endian, packed):
 * to copy into a struct of the same size, as as<T>() does in C++. */
SIMWIRE_API simwire_result simwire_item_record(const simwire_item* item, const uint8_t** bytes,
                                               size_t* size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SIMWIRE_H */
