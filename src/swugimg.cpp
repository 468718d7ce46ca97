// swugimg: the commands that judge and make images, and the one that
// starts every command; options.cpp holds their options and help,
// signing_commands.cpp the commands that sign. See swugimg(1).
//
// Exit status: 0 sound (or written), 1 not sound (or not written), 2 a usage
// error, a file that cannot be read, or results that could not be written.
#include "swugimg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "image.h"
#include "options.h"
#include "reading.h"
#include "report.h"
#include "version.h"

// ---- Options ---------------------------------------------------------------

// What the files given may be, before any is read: standard input is read
// once at most, and an image read from it has no signature beside it.
static int check_files(const COMMAND *c, const OPTIONS *o, char **images, int count)
{
    int reads = is_stdin(o->sig_file);

    for (size_t k = 0; k < o->keys; k++)
        reads += !o->bare[k] && is_stdin(o->key[k]);
    for (int i = 0; i < count; i++) {
        if (is_stdin(images[i]) && o->keys > 0 && o->sig_file == NULL)
            return usage(c, "an image on standard input needs its signature given with -x");
        reads += is_stdin(images[i]);
    }
    if (reads > 1)
        return usage(c, "standard input can be read only once");
    if (o->sig_file != NULL && o->keys == 0)
        return usage(c, "-x needs a key, given with -p or -P");
    if (o->sig_file != NULL && count > 1)
        return usage(c, "-x takes one image");
    return 0;
}

// The keys, in the order given, into an empty ring, before any image is
// judged.
static int load_keys(const OPTIONS *o, KEYRING *ring)
{
    for (size_t k = 0; k < o->keys; k++) {
        switch (load_key(ring, o->key[k], o->bare[k])) {
        case LOADED:
            break;
        case MISSING:
        case UNREADABLE:
            complain(o->key[k], "cannot read", strerror(errno));
            return 2;
        case MALFORMED:
            complain(o->key[k], "not a public key", NULL);
            return 2;
        }
    }
    return 0;
}

// One file given as a revocation statement. Anything but a statement by a
// key given, or one for a key not given, is warned of in a line: a
// stranger's file never stops an update.
static void load_statement(KEYRING *ring, const char *name)
{
    switch (load_revocation(ring, name)) {
    case REVOKES:
    case FOR_KEY_NOT_GIVEN:
        break;
    case NOT_A_STATEMENT:
        complain(name, "warning: not a revocation statement of a key given, and ignored", NULL);
        break;
    case UNREADABLE_STATEMENT:
        complain(name, "warning: cannot read, so ignored", strerror(errno));
        break;
    }
}

// The statements given with --revoked, each a file or a folder whose files
// are read, after the keys they revoke.
static void load_revocations(const OPTIONS *o, KEYRING *ring)
{
    for (size_t i = 0; i < o->revoked_count; i++) {
        const char *path = o->revoked[i];
        const int kind = file_kind(path);
        char **names = kind == A_FOLDER ? folder_names(path) : NULL;
        if (kind < 0 || (kind == A_FOLDER && names == NULL)) {
            complain(path, "warning: cannot read, so ignored", strerror(errno));
            continue;
        }
        if (kind != A_FOLDER)
            load_statement(ring, path);
        for (size_t k = 0; names != NULL && names[k] != NULL; k++)
            if (file_kind(names[k]) == A_FILE)
                load_statement(ring, names[k]);
        free_names(names);
    }
}

// The options and files of check and extract, which take the same ones;
// `names` is the number of names extract takes, or 0 for one or more. 0,
// -1 after --help, or 2 after saying what is wrong.
static int judging_options(const COMMAND *c, RESULTS *out, int argc, char **argv, int names, OPTIONS *o,
                           KEYRING *ring, int *first)
{
    int status = read_options(c, out, argc, argv, o, first);

    if (status == 0 && names == 0 && argc - *first < 1)
        return usage(c, "check takes one image or more");
    if (status == 0 && names == 2 && argc - *first != 2)
        return usage(c, "extract takes an image and an output");
    // The gate verifies unless told, in as many words, not to.
    if (status == 0 && names == 2 && o->keys == 0 && !o->unsigned_)
        return usage(c, "extract needs a release key, -p PUBKEY_FILE or -P PUBKEY; --unsigned extracts without one");
    if (status == 0 && o->unsigned_ && o->keys > 0)
        return usage(c, "--unsigned verifies no signature, and takes no key");
    if (status == 0)
        status = check_values(c, o);
    if (status == 0)
        status = check_files(c, o, argv + *first, names == 2 ? 1 : argc - *first);
    if (status == 0)
        status = load_keys(o, ring);
    if (status == 0 && ring->count > 0 && o->policy.threshold > ring->count)
        return usage(c, "the threshold is more than the keys given");
    if (status == 0)
        load_revocations(o, ring);
    return status;
}

// ---- Judging ---------------------------------------------------------------

// The signature file that goes with the image `name`: the one given with
// -x, or IMAGE.minisig, named whole however long (sf->name then owns it).
// Without a key none is looked at: IMAGE.minisig may be anything, even a
// FIFO nobody writes.
static void find_signature(const char *name, const OPTIONS *o, const KEYRING *ring, SIGNATURE_FILE *sf)
{
    const size_t n = strlen(name);
    char *own = o->sig_file == NULL ? static_cast<char *>(malloc(n + sizeof ".minisig")) : NULL;

    sf->own_name = own;
    sf->name = o->sig_file != NULL ? o->sig_file : own;
    sf->loaded = MISSING;
    sf->error = 0;
    if (o->sig_file == NULL && own == NULL) {
        sf->name = name;
        sf->loaded = UNREADABLE;
        sf->error = ENOMEM;
        return;
    }
    if (own != NULL) {
        (void)snprintf(own, n + sizeof ".minisig", "%s.minisig", name);
    }
    if (ring->count > 0)
        load_signature(sf);
}

// Reads and judges one image as check and extract both do, with its
// signature file in sf, which the caller holds for as long as it uses the
// report (the report may point into it), holding the image whole in `hold`
// where given: 0 sound, 1 not, 2 when the image or its signature cannot be
// read, which standard error then says.
static int judge_named(const char *name, const OPTIONS *o, const KEYRING *ring, uint8_t *hold, SIGNATURE_FILE *sf,
                       IMAGE_REPORT *r)
{
    uint8_t *whole = hold;

    find_signature(name, o, ring, sf);
    bool hashed = false, legacy = false;
    for (size_t i = 0; sf->loaded == LOADED && i < sf->count; i++) {
        hashed = hashed || sf->sig[i].hashed;
        legacy = legacy || !sf->sig[i].hashed;
    }
    // A signature over the image itself needs all of it at once.
    if (whole == NULL && legacy && (whole = static_cast<uint8_t *>(malloc(IMAGE_CAPACITY))) == NULL) {
        memset(r, 0, sizeof *r);
        r->reason = CANNOT_READ;
        r->error = ENOMEM;
        complain_fault(name, r);
        return 2;
    }
    const WANTS w = {o->json || o->policy.sha256 != NULL, hashed, whole};
    int status = 2;
    const bool read = read_image(name, &w, r);
    const bool judged = judge_image(r, ring, sf, &o->policy);  // one not read keeps the reason it was not
    if (!read)
        complain_fault(name, r);
    else if (!judged)
        complain(sf->name, "cannot read", strerror(sf->error));
    else
        status = r->reason == SOUND ? 0 : 1;
    if (whole != hold) {
        free(whole);
        r->bytes = NULL;
    }
    return status;
}

// ---- Commands --------------------------------------------------------------

int info(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    static const KEYRING no_keys = {};
    static const SIGNATURE_FILE no_signature = {};
    static const POLICY no_policy = {};
    const WANTS digests = {true, false, NULL};
    OPTIONS o;
    IMAGE_REPORT r;
    int first;

    const int status = read_options(c, out, argc, argv, &o, &first);
    if (status != 0)
        return status < 0 ? 0 : status;
    if (argc - first != 1)
        return usage(c, "info takes one image");
    if (!read_image(argv[first], &digests, &r)) {
        complain_fault(argv[first], &r);
        return 2;
    }
    (void)judge_image(&r, &no_keys, &no_signature, &no_policy);  // without keys, every image can be judged
    if (o.json)
        info_json(out, &r);
    else
        info_text(out, &r);
    return r.reason == SOUND ? 0 : 1;
}

// A line for every name given: an image that cannot be read gets one too,
// so that a script reading a line an image never loses count. Given a key,
// every image must carry a good signature by one of the keys given; nothing
// turns that off.
int check(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    OPTIONS o;
    KEYRING ring = {};
    int first, status;

    status = judging_options(c, out, argc, argv, 0, &o, &ring, &first);
    if (status != 0)
        return status < 0 ? 0 : status;
    for (int i = first; i < argc; i++) {
        IMAGE_REPORT r;
        SIGNATURE_FILE sf;
        const int s = judge_named(argv[i], &o, &ring, NULL, &sf, &r);
        status = s == 2 || status == 2 ? 2 : s == 1 || status == 1 ? 1 : 0;
        if (o.json)
            verdict_json(out, argv[i], &r, NULL, false);
        else
            verdict_line(out, argv[i], &r);
        free(sf.own_name);
    }
    return status;
}

// The payload of an image that check with the same options passes, from
// the one read that judged it.
int extract(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    OPTIONS o;
    KEYRING ring = {};
    IMAGE_REPORT r;
    SIGNATURE_FILE sf;
    bool written = false;
    int first, status;

    status = judging_options(c, out, argc, argv, 2, &o, &ring, &first);
    if (status != 0)
        return status < 0 ? 0 : status;
    const char *image = argv[first], *output = argv[first + 1];
    uint8_t *hold = static_cast<uint8_t *>(malloc(IMAGE_CAPACITY));
    if (hold == NULL) {
        complain(image, "cannot read", strerror(ENOMEM));
        return 2;
    }
    status = judge_named(image, &o, &ring, hold, &sf, &r);
    if (status == 1)
        complain_fault(image, &r);
    if (status == 0) {
        // The output may be the image itself, which write_file never harms.
        const Input input = {r.id, r.bytes, (size_t)r.size};
        written = write_file(output, NULL, 0, r.bytes + HEADER_SIZE, r.head.length, &input, 0) == 1;
        if (!written) {
            complain(output, "cannot write", strerror(errno));
            status = 1;
        }
    }
    if (o.json)
        verdict_json(out, image, &r, output, written);
    free(sf.own_name);
    free(hold);
    return status;
}

int create(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    char why[64];
    size_t size = 0;
    bool more = false;
    OPTIONS o;
    int first;

    int status = read_options(c, out, argc, argv, &o, &first);
    if (status == 0 && argc - first != 2)
        return usage(c, "create takes a payload and an image");
    if (status == 0)
        status = check_values(c, &o);
    if (status != 0)
        return status < 0 ? 0 : status;
    const char *payload = argv[first], *image = argv[first + 1];
    uint8_t *bytes = static_cast<uint8_t *>(malloc(IMAGE_CAPACITY));
    FILE *f = bytes != NULL ? open_read(payload) : NULL;
    if (f == NULL) {
        complain(payload, "cannot open", strerror(bytes != NULL ? errno : ENOMEM));
        free(bytes);
        return 2;
    }
    uint8_t *body = bytes + HEADER_SIZE;
    Input input = {{0, 0, false}, body, 0};
    file_id(f, &input.id);
    const bool ok = read_up_to(f, body, PAYLOAD_CAPACITY, &size, &more);
    const int error = close_read(f, ok);
    input.size = size;
    if (error != 0) {
        complain(payload, "cannot read", strerror(error));
        status = 2;
    } else if (more) {
        (void)snprintf(why, sizeof why, "payload larger than %u bytes", PAYLOAD_CAPACITY);
        complain(payload, why, NULL);
        status = 1;
    } else {
        SWUG_STRUCT head = {};
        head.sw_or_fmw = o.policy.marker;
        if (o.version != NULL)
            memcpy(head.version, o.version, strlen(o.version));
        head.length = (uint32_t)size;
        head.CRC = payload_checksum(body, head.length);
        header_bytes(&head, bytes);
        if (!write_file(image, NULL, 0, bytes, HEADER_SIZE + size, &input, 0)) {
            complain(image, "cannot write", strerror(errno));
            status = 1;
        }
    }
    free(bytes);
    return status;
}

int swugimg_main(int argc, char **argv)
{
    RESULTS out = {false, 0};
    int status = -1;

    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        program_help(&out);
        status = 0;
    } else if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        sayf(&out, "swugimg %s\n", SWUG_VERSION);
        status = 0;
    } else if (argc < 2) {
        return usage(NULL, NULL);
    } else if (!args_are_exact()) {
        return usage(NULL, "an argument holds a character that this system's code page cannot represent");
    }
    if (status < 0) {
        const COMMAND *c = command_named(argv[1]);
        if (c == NULL)
            return usage_with(NULL, "unknown command", argv[1]);
        status = c->run(c, &out, argc - 2, argv + 2);
    }
    // Results that did not reach standard output are no results.
    const int error = close_stdout(&out);
    if (error != 0) {
        complain("standard output", "cannot write", strerror(error));
        return 2;
    }
    return status;
}
