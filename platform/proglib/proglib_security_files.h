// An SDM device's key, fuse and certificate files (fuse0= ..., ccert_file=), by their extension: the
// most each kind holds and what its first bytes tell, judged before the file is read whole, and the
// read that takes no more than that. Every kind but the fuse file goes to the device in one mailbox
// command, so one longer than a command carries is no file of its kind:
//
//   .akf    a key file: its tag and the length its header states, at most a keychain of the most keys
//   .ccert  a compact certificate: its tag and stated length, at most what one certificate command
//           carries
//   .cert   an HPS debug certificate: as much
//   .puf    a PUF file: its header and what one command carries
//   .wkey   a wrapped-key file: what one command carries
//   .fuse   a fuse file: a line for each fuse row, with the user's comments (PGMIO_FUSE_FILE_MOST)
//
// A file of another extension is judged by nothing here and read as it is.
#pragma once

#include "platform/corelib/corelib_bytes.h"
#include "platform/proglib/proglib_raw_file_most.h"

#include <optional>
#include <string>
#include <vector>

// The extensions of these kinds, in the order above.
std::vector<std::string> pgmio_security_file_extensions();
// The most a file of the extension (without its dot, in any case) holds; nothing for another kind.
std::optional<PGMIO_RAW_FILE_MOST> pgmio_security_file_most(const std::string& extension);

// Why the file is refused before it is read whole ("" when it is not, its kind is none of these, or
// it is empty or cannot be opened, which its reading says): what its header says (a key file's and a
// certificate's: its tag, a stated length more than its kind holds or other than the file's size),
// or its size against the most of its kind ("it is N bytes, more than a fuse file holds ... (M)").
std::string pgmio_security_file_fault(const std::string& path);

// Reads such a file whole, once judged as a file of the extension given (by default its own);
// false with the reason (the judgment's, or why it cannot be read). The size is taken once, so a
// file that grows meanwhile is read no further.
bool pgmio_read_security_file(const std::string& path, MEM_BYTES* bytes, std::string* reason = nullptr,
                              const std::string& extension = "");
