// Reading and judging an upgrade image, for swugimg: the report of what it
// holds as swug would see it, and the verdict, with release keys and
// policies. Nothing here prints; the reasons are texts in the report.
#ifndef SWUG_IMAGE_H
#define SWUG_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "main.h"
#include "platform.h"
#include "signature.h"

#define IMAGE_CAPACITY BODY_CAPACITY  // the largest image swug reads

// What one read of an image takes besides its header, size and checksum.
typedef struct {
    bool sha256;     // the SHA-256 of the image, and of the payload swug writes
    bool blake2b;    // its BLAKE2b-512, for a signature over its digest
    uint8_t *whole;  // IMAGE_CAPACITY bytes to hold the whole image in, or NULL
} WANTS;

// Why an image is not sound, in the order they are judged; each has a
// stable code for scripts and words for people (report.cpp).
enum Reason {
    SOUND,
    CANNOT_OPEN,  // the image
    CANNOT_READ,
    CANNOT_READ_SIGNATURE,
    NO_SIGNATURE,
    MALFORMED_SIGNATURE,
    UNKNOWN_KEY,
    SIGNATURE_MISMATCH,
    COMMENT_MISMATCH,
    REVOKED_KEY,
    TOO_FEW_SIGNATURES,
    TOO_SHORT,
    TOO_LARGE,
    LENGTH_TOO_LARGE,
    PAYLOAD_SHORT,
    CHECKSUM_MISMATCH,
    SHA256_MISMATCH,
    MARKER_MISMATCH,
    VERSION_TOO_OLD,
    VERSION_NOT_COMPARABLE,
    SIGNATURE_EXPIRED,
    MALFORMED_EXPIRY,
    NO_SECCNT,
    MALFORMED_SECCNT,
    SECCNT_TOO_LOW,
};

// What an image holds, as swug would see it, and the verdict on it. Where
// it speaks of a signature, it points into the signature file judged, which
// its holder keeps for as long as the report is used.
typedef struct {
    bool read;          // whether it could be read at all; reason says why not
    FileId id;          // the file it was read from
    int64_t size;       // of the file, or 1048577 for a longer stream
    SWUG_STRUCT head;   // bytes missing from a short file read as IMAGE_FILL
    uint32_t present;   // payload bytes in the file, at most head.length
    uint32_t padding;   // payload bytes swug would add as IMAGE_FILL
    int64_t trailing;   // bytes after the payload, which swug ignores
    bool whole;         // whether the whole image was read: not past the largest
    bool computed_ok;   // whether the checksum below could be computed
    uint32_t computed;  // checksum of the payload swug would write
    const uint8_t *bytes;  // the whole image, where WANTS.whole held it, or NULL
    char sha256[65];    // of the whole image, or empty
    char payload_sha256[65];  // of the bytes swug writes, or empty where it writes none
    uint8_t blake2b[BLAKE2B_SIZE];
    Reason reason;      // why it is not sound, or SOUND
    int error;          // with CANNOT_OPEN, CANNOT_READ and CANNOT_READ_SIGNATURE, the system's reason
    const char *sig_name;     // with NO_SIGNATURE, the file that is not there
    const char *min_version;  // with the version reasons, the version compared with
    bool keys_given;    // whether the image was judged with keys
    bool is_signed;     // whether its signatures by keys given met the threshold
    size_t good, threshold;  // with TOO_FEW_SIGNATURES, the keys that counted and those needed
    char key_id[2 * KEY_ID_SIZE + 1];  // of the signature the verdict speaks of, or empty
    size_t signers;     // the keys with a signature that counted, in signer_id
    char signer_id[MAX_KEYS][2 * KEY_ID_SIZE + 1];
    const char *trusted_comment;  // the verified trusted comment of the signature that counted, or NULL
    bool has_seccnt, has_expires; // its fields, where it has them and they are sound
    uint32_t seccnt;
    int64_t expires;
} IMAGE_REPORT;

// What a release asks of an image beyond soundness and a signature.
typedef struct {
    const char *sha256;       // the image's SHA-256, 64 hex digits, or NULL
    bool has_marker;
    uint8_t marker;           // the marker, where has_marker
    const char *min_version;  // the oldest version taken, or NULL
    size_t threshold;         // the signatures by different keys needed: 0 or 1 for one
    bool has_min_seccnt;
    uint32_t min_seccnt;      // the lowest security counter taken, where has_min_seccnt
    int64_t now;              // the time expiry is judged at
} POLICY;

// Reads the image `name` ("-": standard input) in one pass, as swug would
// read it, taking what w asks for, and stops one byte past the largest
// image. Returns false when it cannot be read, with the reason in r.
bool read_image(const char *name, const WANTS *w, IMAGE_REPORT *r);

// Judges what read_image found: the signature in sf by the ring's keys
// (none judged when the ring is empty), then the structure as swug would
// treat it, then the policy, in that order; the first fault found stands.
// Returns false when the signature file exists but cannot be read.
bool judge_image(IMAGE_REPORT *r, const KEYRING *ring, const SIGNATURE_FILE *sf, const POLICY *policy);

// The order of two version texts as GNU sort -V has it: <0, 0 or >0.
int compare_versions(const char *a, size_t an, const char *b, size_t bn);

// A marker: 0 to 255, in decimal or in hex after one 0x.
bool parse_marker(const char *s, uint8_t *marker);
// A whole number from 0 to max, in decimal digits alone, from s up to end.
bool whole_number(const char *s, const char *end, uint64_t max, uint64_t *v);
// A time: a Unix time in seconds, or a date and time in UTC as
// YYYY-MM-DDTHH:MM:SSZ.
bool parse_time(const char *s, int64_t *t);
// Whether s is a SHA-256 digest: 64 hex digits, in either case.
bool is_digest(const char *s);

#endif
