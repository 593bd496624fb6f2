// The queues of a client: first-in first-out lists of heap buffers, each
// with its own lock.
#include <cstdlib>

#include "client/client.h"

namespace simwire {

// Nodes are linked in arrival order, while count sums their messages and total their sizes: a node
// with three messages raises count by 3. Each call keeps these in step with the links under the
// lock.
void LockedQueue::append(QueueNode* node) {
    platform::LockGuard guard(*lock);
    node->next = nullptr;
    if (tail)
        tail->next = node;
    else
        head = node;
    tail = node;
    count += node->message_count;
    total += node->size;
}

QueueNode* LockedQueue::take_head() {
    platform::LockGuard guard(*lock);
    QueueNode* node = head;
    if (!node) {
        count = 0;
        total = 0;
        return nullptr;
    }
    head = node->next;
    node->next = nullptr;
    // Otherwise the next append would link onto a node already handed out.
    if (!head)
        tail = nullptr;
    count -= node->message_count;
    total -= node->size;
    return node;
}

// The chain stays linked and passes to the caller, in the form free_node_list accepts.
QueueNode* LockedQueue::take_all() {
    platform::LockGuard guard(*lock);
    QueueNode* list = head;
    head = tail = nullptr;
    count = 0;
    total = 0;
    return list;
}

void free_node_list(QueueNode* node) {
    while (node) {
        QueueNode* next = node->next;
        std::free(node->buffer);
        delete node;
        node = next;
    }
}

} // namespace simwire
