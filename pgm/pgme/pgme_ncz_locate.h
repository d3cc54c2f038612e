// Network-cable discovery: one UDP request to an address the caller gives (a cable's address, or a
// subnet's broadcast address), then the cables' text answers, collected while they keep coming and
// for a number of quiet seconds after, as a list without duplicates.
#pragma once

struct PGME_NCZ_NODE
{
    char product[64];
    char hostname[64];
    char ipaddress[24];
    int port;
    PGME_NCZ_NODE* next;
};

// Sends the request twice to address:port and collects the answers; *list receives them, the last
// to arrive first. The number of records; 0 on a socket failure. The caller releases each record
// with pgme_ncz_free (or the whole list at once).
int pgme_ncz_locate(PGME_NCZ_NODE** list, const char* address, int port, int tries);
// Releases a list of records.
void pgme_ncz_free(PGME_NCZ_NODE* list);

// Fills a zeroed record from one answer; false (the record untouched) for a datagram that is no
// cable's answer. Fields whose line is missing stay empty; texts are cut to their fields.
bool pgme_ncz_read_reply(const char* datagram, int length, PGME_NCZ_NODE* record);
