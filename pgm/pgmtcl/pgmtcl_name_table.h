// String-keyed hash table from an option name to its identifier; names are kept by pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PGMTCL_NAME_TABLE {
public:
    static constexpr size_t INITIAL_BUCKETS = 61;

    PGMTCL_NAME_TABLE();
    ~PGMTCL_NAME_TABLE();
    PGMTCL_NAME_TABLE(const PGMTCL_NAME_TABLE&) = delete;
    PGMTCL_NAME_TABLE& operator=(const PGMTCL_NAME_TABLE&) = delete;

    // Adds the name unless it is there already; the name must outlive the table.
    void insert(const char* name, uint32_t value);
    // The value of the name, or null when the table does not hold it.
    const uint32_t* find(const char* name) const;

    size_t size() const { return m_count; }
    size_t bucket_count() const { return m_buckets.size(); }

    static uint32_t hash(const char* name);

private:
    struct NODE {
        const char* name;
        uint32_t value;
        NODE* next;
        NODE* previous;
    };

    NODE* find_node(const char* name) const;
    void push_front(NODE* node);
    void grow();

    std::vector<NODE*> m_buckets;
    size_t m_count = 0;
};

// A bucket count at least half again as large as the figure.
size_t pgmtcl_hash_grown_size(size_t figure);
