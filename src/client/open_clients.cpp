// The open-client list: every client from its construction to its teardown.
// Host callbacks walk it on the host's threads while callers open and close
// clients, so every access holds its lock.
#include "client/client.h"

namespace simwire {

namespace {

struct OpenClientList {
    platform::Lock lock;
    ClientObject* head = nullptr;
    ClientObject* tail = nullptr;
};

OpenClientList& open_clients() {
    static OpenClientList* list =
        new OpenClientList; // never destroyed: completions may outlive main
    return *list;
}

} // namespace

platform::Lock& open_client_list_lock() { return open_clients().lock; }

bool open_client_list_empty() {
    OpenClientList& list = open_clients();
    platform::LockGuard guard(list.lock);
    return list.head == nullptr;
}

ClientObject* find_open_client(uint32_t serial, uint32_t host_id) {
    OpenClientList& list = open_clients();
    platform::LockGuard guard(list.lock);
    for (ClientObject* c = list.head; c; c = c->next) {
        if (c->connection_serial.load() == serial && c->host_id.load() == host_id) {
            // A listed client still holds its owner's reference, so it is alive.
            add_reference(c);
            return c;
        }
    }
    return nullptr;
}

void link_open_client(ClientObject* client) {
    OpenClientList& list = open_clients();
    platform::LockGuard guard(list.lock);
    client->previous = list.tail;
    client->next = nullptr;
    if (list.tail)
        list.tail->next = client;
    else
        list.head = client;
    list.tail = client;
}

void unlink_open_client(ClientObject* client) {
    OpenClientList& list = open_clients();
    platform::LockGuard guard(list.lock);
    const bool listed = client->previous || client->next || list.head == client;
    if (!listed)
        return;
    if (client->previous)
        client->previous->next = client->next;
    else
        list.head = client->next;
    if (client->next)
        client->next->previous = client->previous;
    else
        list.tail = client->previous;
    client->previous = client->next = nullptr;
}

} // namespace simwire
