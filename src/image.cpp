// Reading and judging an upgrade image; see image.h.
#include "image.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "reading.h"

// ---- Reading ---------------------------------------------------------------

// The payload swug would write, as a stream: the `length` bytes after the
// header, then IMAGE_FILL where the file ends first. The checksum takes it in
// blocks of whole words, keeping back the 1 to 3 bytes of a last word until
// it is known whether padding completes it.
typedef struct {
    uint32_t length, fed, crc;
    uint8_t tail[4];
    size_t tail_len;
    DIGEST sha256;
} PAYLOAD_STREAM;

static void feed_payload(PAYLOAD_STREAM *ps, const uint8_t *p, size_t n, bool digest)
{
    n = std::min(n, (size_t)(ps->length - ps->fed));
    if (n == 0)
        return;  // past the payload: trailing bytes
    if (digest)
        digest_add(&ps->sha256, p, n);
    ps->fed += (uint32_t)n;
    const size_t words = n & ~(size_t)3;
    ps->crc = generate_CRC_512(p, (int32_t)words, ps->crc);
    memcpy(ps->tail, p + words, n - words);  // only the last block of the payload has any
    ps->tail_len = n - words;
}

// The padding, then the last word.
static void end_payload(PAYLOAD_STREAM *ps, bool digest)
{
    uint8_t fill[4096 + 4];

    memset(fill, IMAGE_FILL, sizeof fill);
    while (ps->fed < ps->length) {
        const uint32_t tail_len = (uint32_t)ps->tail_len;
        memcpy(fill, ps->tail, tail_len);
        const uint32_t pad = std::min(ps->length - ps->fed, (uint32_t)4096);
        memset(fill + tail_len, IMAGE_FILL, pad);
        if (digest)
            digest_add(&ps->sha256, fill + tail_len, pad);
        ps->fed += pad;
        const size_t words = (tail_len + pad) & ~(size_t)3;
        ps->crc = generate_CRC_512(fill, (int32_t)words, ps->crc);
        ps->tail_len = tail_len + pad - words;
        memcpy(ps->tail, fill + words, ps->tail_len);
    }
    ps->crc = generate_CRC_512(ps->tail, (int32_t)ps->tail_len, ps->crc);
}

// Where the file's size, the header and the checksum say the payload lies.
static void measure(IMAGE_REPORT *r, PAYLOAD_STREAM *ps, bool digest)
{
    const int64_t after = std::max(r->size - HEADER_SIZE, (int64_t)0);

    r->present = (uint32_t)std::min(after, (int64_t)r->head.length);
    r->trailing = after - r->present;
    r->computed_ok = length_fits(r->head.length);
    r->padding = r->computed_ok ? r->head.length - r->present : 0;
    end_payload(ps, digest);
    r->computed = ps->crc;
}

bool read_image(const char *name, const WANTS *w, IMAGE_REPORT *r)
{
    uint8_t buf[65536], header[HEADER_SIZE];
    DIGEST image_sha256, image_blake2b;
    PAYLOAD_STREAM ps;
    size_t pos = 0, n = 0, want = 0;
    bool more = false, ok = true;

    memset(r, 0, sizeof *r);
    memset(header, IMAGE_FILL, sizeof header);
    FILE *f = open_read(name);
    if (f == NULL) {
        r->reason = CANNOT_OPEN;
        r->error = errno;
        return false;
    }
    file_id(f, &r->id);
    digest_start(&image_sha256, SHA256);
    digest_start(&image_blake2b, BLAKE2B);
    // Whole blocks of the buffer's size, so that the payload's blocks, 40
    // bytes in, are whole words but for the last.
    do {
        // cppcheck-suppress legacyUninitvar ; the buffer the read below fills
        uint8_t *p = w->whole != NULL ? w->whole + pos : buf;
        want = std::min(IMAGE_CAPACITY - pos, sizeof buf);
        ok = read_up_to(f, p, want, &n, pos + want == IMAGE_CAPACITY ? &more : NULL);
        if (pos == 0) {
            memcpy(header, p, std::min(n, (size_t)HEADER_SIZE));
            r->head = header_of(header);
            memset(&ps, 0, sizeof ps);
            ps.length = length_fits(r->head.length) ? r->head.length : 0;
            digest_start(&ps.sha256, SHA256);
        }
        if (w->sha256)
            digest_add(&image_sha256, p, n);
        if (w->blake2b)
            digest_add(&image_blake2b, p, n);
        const size_t skip = pos == 0 ? std::min(n, (size_t)HEADER_SIZE) : 0;
        feed_payload(&ps, p + skip, n - skip, w->sha256);
        pos += n;
    } while (ok && n == want && !more && pos < IMAGE_CAPACITY);
    r->size = (int64_t)pos + more;
    r->whole = !more;
    // A longer file that tells its size tells how much longer.
    const int64_t reported = more ? file_size(f) : -1;
    if (reported > r->size)
        r->size = reported;
    const int error = close_read(f, ok);
    if (error != 0) {
        r->reason = CANNOT_READ;
        r->error = error;
        return false;
    }
    r->read = true;
    r->bytes = r->whole ? w->whole : NULL;
    measure(r, &ps, w->sha256);
    if (w->sha256 && r->whole && crypto_ready()) {
        sha256_end_text(&image_sha256, r->sha256);
        // swug writes nothing for a length it refuses, and an empty file's
        // header reads as IMAGE_FILL, a length it refuses.
        if (r->computed_ok)
            sha256_end_text(&ps.sha256, r->payload_sha256);
    }
    if (w->blake2b)
        digest_end(&image_blake2b, r->blake2b);
    return true;
}

// ---- Trusted comments ------------------------------------------------------

// The field `name` as a whole number up to max: 1 where it is one, 0 where
// the comment has none, -1 where it is not one or is there twice.
static int number_field(const char *comment, const char *name, uint64_t max, uint64_t *v)
{
    const char *value = NULL, *end = NULL;
    const int found = comment != NULL ? comment_field(comment, name, &value, &end) : 0;

    return found == 1 ? (whole_number(value, end, max, v) ? 1 : -1) : found;
}

// A verified trusted comment by the policies that read it: its expiry,
// which any signature may carry, and its security counter, where one is
// asked for. SOUND, or the first reason in their order. Its fields go into
// r where they are sound.
static Reason comment_verdict(const char *comment, const POLICY *p, IMAGE_REPORT *r)
{
    uint64_t expires = 0, seccnt = 0;
    const int has_expires = number_field(comment, "expires", INT64_MAX, &expires);
    const int has_seccnt = number_field(comment, "seccnt", UINT32_MAX, &seccnt);

    r->has_expires = has_expires == 1;
    r->expires = (int64_t)expires;
    r->has_seccnt = has_seccnt == 1;
    r->seccnt = (uint32_t)seccnt;
    if (has_expires == 1 && (int64_t)expires < p->now)
        return SIGNATURE_EXPIRED;
    if (has_expires < 0)
        return MALFORMED_EXPIRY;
    if (!p->has_min_seccnt)
        return SOUND;
    if (has_seccnt == 0)
        return NO_SECCNT;
    if (has_seccnt < 0)
        return MALFORMED_SECCNT;
    return seccnt < p->min_seccnt ? SECCNT_TOO_LOW : SOUND;
}

// ---- Judging ---------------------------------------------------------------

// Why one signature does not count: SOUND where it does.
static Reason signature_verdict(const SIGNATURE *s, const KEYRING *ring, const IMAGE_REPORT *r, size_t *key)
{
    static const Reason verdicts[] = {SOUND, UNKNOWN_KEY, SIGNATURE_MISMATCH, COMMENT_MISMATCH};
    const Reason why =
        verdicts[verify_signature(s, ring->key, ring->count, r->blake2b, r->bytes, (size_t)r->size, key)];

    return why == SOUND && ring->revoked[*key] ? REVOKED_KEY : why;
}

// The signatures in sf, with the ring's keys: the image is signed when
// signatures by `threshold` different keys count, each key once. Where one
// is asked for, the reason is the most telling of the signatures' (a key
// revoked, then a comment, then the signature, then a key not given);
// where more are, too few. What the policies find in the comments of those
// that count goes into *later, to be judged after the structure. False when
// the signature file exists but cannot be read. An image not read whole
// cannot be judged; it fails as too large.
static bool judge_signature(IMAGE_REPORT *r, const KEYRING *ring, const SIGNATURE_FILE *sf, const POLICY *p,
                            Reason *later)
{
    const size_t needed = p->threshold > 1 ? p->threshold : 1;
    bool good[MAX_KEYS] = {}, valid[MAX_KEYS] = {};
    const SIGNATURE *told = NULL, *shown = NULL, *first_good = NULL;
    Reason failed = SOUND, comment_failed = SOUND;
    size_t counted = 0;

    if (sf->loaded == LOADED)
        key_id_text(sf->sig[0].id, r->key_id);
    if (!r->whole)
        return true;
    switch (sf->loaded) {
    case MISSING:
        r->reason = NO_SIGNATURE;
        r->sig_name = sf->name;
        return true;
    case UNREADABLE:
        r->reason = CANNOT_READ_SIGNATURE;
        r->error = sf->error;
        return false;
    case MALFORMED:
        r->reason = MALFORMED_SIGNATURE;
        return true;
    case LOADED:
        break;
    }
    for (size_t i = 0; i < sf->count; i++) {
        const SIGNATURE *s = &sf->sig[i];
        size_t k = 0;
        const Reason why = signature_verdict(s, ring, r, &k);
        if (why != SOUND) {
            told = why > failed ? s : told;
            failed = why > failed ? why : failed;
            continue;
        }
        counted += !good[k];
        good[k] = true;
        first_good = first_good == NULL ? s : first_good;
        const Reason comment = comment_verdict(s->comment, p, r);
        if (comment != SOUND) {
            comment_failed = comment_failed == SOUND || comment < comment_failed ? comment : comment_failed;
        } else if (!valid[k]) {
            valid[k] = true;
            key_id_text(s->id, r->signer_id[r->signers++]);
            shown = shown == NULL ? s : shown;
        }
    }
    if (counted < needed) {
        r->reason = needed > 1 ? TOO_FEW_SIGNATURES : failed;
        r->good = counted;
        r->threshold = needed;
        if (needed == 1)
            key_id_text(told->id, r->key_id);
        return true;
    }
    r->is_signed = true;
    if (r->signers < needed)
        *later = comment_failed;
    // What the report shows is the comment of the first signature that
    // counted for everything, or else of the first that verified.
    shown = shown != NULL ? shown : first_good;
    key_id_text(shown->id, r->key_id);
    r->trusted_comment = shown->comment;
    (void)comment_verdict(shown->comment, p, r);
    return true;
}

// The image as swug would treat it.
static void judge_structure(IMAGE_REPORT *r)
{
    if (r->size < HEADER_SIZE)
        r->reason = TOO_SHORT;
    else if (r->size > IMAGE_CAPACITY)
        r->reason = TOO_LARGE;
    else if (!r->computed_ok)
        r->reason = LENGTH_TOO_LARGE;
    else if (r->padding > 0)
        r->reason = PAYLOAD_SHORT;
    else if (r->computed != r->head.CRC)
        r->reason = CHECKSUM_MISMATCH;
}

static size_t first_digit(const char *s, size_t n)
{
    size_t i = 0;

    while (i < n && (s[i] < '0' || s[i] > '9'))
        i++;
    return i;
}

// Whether the image's digest, in lower-case hex, is the one given, in
// either case.
static bool same_digest(const char *image, const char *given)
{
    for (size_t i = 0; i < 64; i++)
        if (image[i] != (given[i] >= 'A' && given[i] <= 'F' ? given[i] - 'A' + 'a' : given[i]))
            return false;
    return true;
}

// Versions are compared within one product, whose name is the text before
// the first digit: "QUILMO SW " in "QUILMO SW 1.0.3".
static Reason version_verdict(const SWUG_STRUCT *head, const char *min)
{
    const size_t vn = strnlen(head->version, sizeof head->version), mn = strlen(min);
    const size_t v = first_digit(head->version, vn), m = first_digit(min, mn);

    if (v == vn || v != m || memcmp(head->version, min, m) != 0)
        return VERSION_NOT_COMPARABLE;
    return compare_versions(head->version + v, vn - v, min + m, mn - m) < 0 ? VERSION_TOO_OLD : SOUND;
}

static void judge_policy(IMAGE_REPORT *r, const POLICY *p)
{
    const Reason version = p->min_version != NULL ? version_verdict(&r->head, p->min_version) : SOUND;

    if (p->sha256 != NULL && !same_digest(r->sha256, p->sha256))
        r->reason = SHA256_MISMATCH;
    else if (p->has_marker && r->head.sw_or_fmw != p->marker)
        r->reason = MARKER_MISMATCH;
    else
        r->reason = version;
    r->min_version = p->min_version;
}

bool judge_image(IMAGE_REPORT *r, const KEYRING *ring, const SIGNATURE_FILE *sf, const POLICY *policy)
{
    Reason later = SOUND;

    r->keys_given = ring->count > 0;
    if (!r->read)
        return true;
    if (ring->count > 0 && !judge_signature(r, ring, sf, policy, &later))
        return false;
    if (r->reason == SOUND)
        judge_structure(r);
    if (r->reason == SOUND)
        judge_policy(r, policy);
    if (r->reason == SOUND)
        r->reason = later;
    return true;
}
