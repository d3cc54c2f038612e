/*
 * Maps names to numbers with chained buckets. Insertion and growth both link nodes through
 * push_front, and lookups walk the chain that hash selects. The table owns its nodes but not the
 * name strings.
 */
#include "pgm/pgmtcl/pgmtcl_name_table.h"

#include "platform/corelib/corelib_general.h"

size_t pgmtcl_hash_grown_size(size_t figure) { return figure + figure / 2 + 1; }

PGMTCL_NAME_TABLE::PGMTCL_NAME_TABLE() : m_buckets(INITIAL_BUCKETS, nullptr) {}

PGMTCL_NAME_TABLE::~PGMTCL_NAME_TABLE()
{
    for (NODE* node : m_buckets) {
        while (node) {
            NODE* next = node->next;
            delete node;
            node = next;
        }
    }
}

uint32_t PGMTCL_NAME_TABLE::hash(const char* name)
{
    uint32_t h = 0;
    for (const char* c = name; *c; ++c) {
        // The int8_t cast gives bytes above 127 the same hash whether char is signed or not. For
        // "ab", h goes 0, 97, 3323, which is bucket 29 of 61.
        h ^= (h << 5) + (h >> 2) + static_cast<uint32_t>(static_cast<int8_t>(*c));
    }
    return h;
}

PGMTCL_NAME_TABLE::NODE* PGMTCL_NAME_TABLE::find_node(const char* name) const
{
    for (NODE* node = m_buckets[hash(name) % m_buckets.size()]; node; node = node->next) {
        if (gen_strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

void PGMTCL_NAME_TABLE::push_front(NODE* node)
{
    NODE*& head = m_buckets[hash(node->name) % m_buckets.size()];
    node->previous = nullptr;
    node->next = head;
    if (head) {
        head->previous = node;
    }
    head = node;
}

void PGMTCL_NAME_TABLE::grow()
{
    std::vector<NODE*> old_buckets(pgmtcl_hash_grown_size((m_count / 4) * 5), nullptr);
    // Swap first, because push_front picks buckets by the new size. Nodes are relinked, not
    // copied, so pointers from find stay valid.
    old_buckets.swap(m_buckets);
    for (NODE* node : old_buckets) {
        while (node) {
            NODE* next = node->next;
            push_front(node);
            node = next;
        }
    }
}

void PGMTCL_NAME_TABLE::insert(const char* name, uint32_t value)
{
    // A repeated name keeps its first value.
    if (find_node(name)) {
        return;
    }
    push_front(new NODE{name, value, nullptr, nullptr});
    ++m_count;
    // With 61 buckets, the 52nd name gives 65 and grows the table to 98.
    if ((m_count / 4) * 5 > m_buckets.size()) {
        grow();
    }
}

const uint32_t* PGMTCL_NAME_TABLE::find(const char* name) const
{
    const NODE* node = find_node(name);
    return node ? &node->value : nullptr;
}
