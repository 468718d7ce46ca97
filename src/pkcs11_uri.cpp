// RFC 7512 PKCS#11 URIs; see pkcs11_uri.h.
#include "pkcs11_uri.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The characters a value may hold as they are; any other is percent-encoded.
static bool unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-._~", c) != NULL;
}

static bool allowed(char c, bool query)
{
    // Without the c != '\0' test, strchr would find the terminator of each set and a zero byte
    // would pass. Path values may also hold '&', and query values '/', '?', '|' and ';', the other
    // part's separators.
    return c != '\0' && (unreserved(c) || strchr(":[]@!$'()*+,=", c) != NULL || (query ? strchr("/?|;", c) : strchr("&", c)) != NULL);
}

static int hex(char c)
{
    // Returns the digit's value, -1 for any other character: 'B' gives 11, 'g' gives -1.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Decodes the value at s..end into out, returning its length; -1 where it
// holds a character it may not, or a '%' without two hex digits after it.
static long decode(const char *s, const char *end, bool query, char *out)
{
    long n = 0;

    for (; s < end; s++) {
        if (*s == '%') {
            // Both digits are read only when '%' and two more bytes lie before end; "%4" at the
            // end of a value gives -1 without reading past it.
            const int hi = end - s >= 3 ? hex(s[1]) : -1, lo = end - s >= 3 ? hex(s[2]) : -1;
            if (hi < 0 || lo < 0)
                return -1;
            // "%2F" gives the byte 0x2F, and s then skips both digits. Three input bytes make one
            // output byte, so a value never grows when decoded.
            out[n++] = (char)(hi << 4 | lo);
            s += 2;
        } else if (allowed(*s, query)) {
            out[n++] = *s;
        } else {
            return -1;
        }
    }
    return n;
}

// Always false, so a caller can write `return test || fail(...)`. With len 0 the reason is `what`
// alone, without ": ".
static bool fail(char *why, size_t room, const char *what, const char *name, size_t len)
{
    (void)snprintf(why, room, "%s%s%.*s", what, len > 0 ? ": " : "", (int)len, name);
    return false;
}

// A decimal number no greater than max.
static bool number(const char *s, unsigned long max, unsigned long *v)
{
    char *end = NULL;

    // The first byte must be a digit, since strtoul would also take an empty string, blanks or a
    // sign. The whole string must be used: "3x" fails.
    if (*s < '0' || *s > '9')
        return false;
    *v = strtoul(s, &end, 10);
    return *end == '\0' && *v <= max;
}

// Puts one attribute's value where it belongs; false where the name is
// unknown in the path, given twice, or the value not what the name needs.
static bool take(PKCS11_URI *u, const char *name, size_t len, char *value, size_t n, bool query, char *why, size_t room)
{
    struct {
        const char *name;
        const char **field;
        bool query;
    } const texts[] = {
        {"token", &u->token, false},
        {"manufacturer", &u->manufacturer, false},
        {"serial", &u->serial, false},
        {"model", &u->model, false},
        {"library-manufacturer", &u->library_manufacturer, false},
        {"library-description", &u->library_description, false},
        {"slot-description", &u->slot_description, false},
        {"slot-manufacturer", &u->slot_manufacturer, false},
        {"object", &u->object, false},
        {"type", &u->type, false},
        {"pin-source", &u->pin_source, true},
        {"pin-value", &u->pin_value, true},
        {"module-path", &u->module_path, true},
        {"module-name", &u->module_name, true},
    };
    unsigned long v = 0;

    // A zero byte would cut a text value short when read as a C string; only id may hold any
    // bytes.
    if (memchr(value, '\0', n) != NULL && !(len == 2 && memcmp(name, "id", 2) == 0))
        return fail(why, room, "a zero byte in the value of", name, len);
    for (const auto &t : texts) {
        // A name counts only in its own part: "token" after '?' matches no entry here and falls
        // through to be ignored as an unknown query attribute.
        if (strlen(t.name) != len || memcmp(t.name, name, len) != 0 || t.query != query)
            continue;
        if (*t.field != NULL)
            return fail(why, room, "an attribute given twice", name, len);
        *t.field = value;
        return true;
    }
    if (!query && len == 2 && memcmp(name, "id", 2) == 0) {
        if (u->has_id)
            return fail(why, room, "an attribute given twice", name, len);
        u->has_id = true;
        u->id_len = n;
        memcpy(u->id, value, n);
        return true;
    }
    if (!query && len == 7 && memcmp(name, "slot-id", 7) == 0) {
        if (u->has_slot_id)
            return fail(why, room, "an attribute given twice", name, len);
        u->has_slot_id = true;
        // has_slot_id is set before the number is checked, but a bad number fails the whole parse
        // anyway.
        return number(value, (unsigned long)-1, &u->slot_id) || fail(why, room, "not a number", name, len);
    }
    if (!query && len == 15 && memcmp(name, "library-version", 15) == 0) {
        char *dot = strchr(value, '.');
        unsigned long minor = 0;
        if (u->has_library_version)
            return fail(why, room, "an attribute given twice", name, len);
        u->has_library_version = true;
        // "2.40" is cut at the dot and gives major 2, minor 40; "3" gives minor 0. Each part must
        // be at most 255.
        if (dot != NULL)
            *dot = '\0';
        if (!number(value, 255, &v) || (dot != NULL && !number(dot + 1, 255, &minor)))
            return fail(why, room, "not a version", name, len);
        u->library_major = (unsigned)v;
        u->library_minor = (unsigned)minor;
        return true;
    }
    // An unknown query attribute asks for nothing that matters here; an
    // unknown path attribute would pick no key at all.
    return query || fail(why, room, "an attribute that picks no key here", name, len);
}

bool parse_pkcs11_uri(const char *uri, PKCS11_URI *u, char *why, size_t room)
{
    static const char scheme[] = "pkcs11:";
    size_t used = 0;

    // Zeroing leaves every text NULL and every has_ false, which take relies on to find
    // duplicates.
    memset(u, 0, sizeof *u);
    if (strncmp(uri, scheme, sizeof scheme - 1) != 0)
        return fail(why, room, "not a pkcs11: URI", "", 0);
    if (strlen(uri) > PKCS11_URI_MAX)
        return fail(why, room, "longer than 4096 bytes", "", 0);
    const char *p = uri + sizeof scheme - 1;
    bool query = false;
    while (*p != '\0') {
        // A path attribute ends at ';' or '?', a query attribute at '&'. In
        // "pkcs11:token=a?module-path=/x" the first attribute ends at '?'.
        const char *end = p + strcspn(p, query ? "&" : ";?");
        const char *eq = static_cast<const char *>(memchr(p, '=', (size_t)(end - p)));
        // An empty attribute, as between ";;", is skipped.
        if (end > p) {
            if (eq == NULL || eq == p)
                return fail(why, room, "an attribute without a name and a value", p, (size_t)(end - p));
            // Each decoded value plus its zero byte takes at most as many bytes as its attribute
            // did. Since the URI has at most 4096 bytes, text (4097) holds them all.
            char *value = u->text + used;
            const long n = decode(eq + 1, end, query, value);
            if (n < 0)
                return fail(why, room, "a character that must be percent-encoded in", p, (size_t)(eq - p));
            value[n] = '\0';
            used += (size_t)n + 1;
            if (!take(u, p, (size_t)(eq - p), value, (size_t)n, query, why, room))
                return false;
        }
        // The query starts at the first '?' that ends a path attribute; after that only '&'
        // separates.
        query = query || *end == '?';  // a '?' in the query is part of a value
        // Steps past the separator, but stays on the terminator so the loop ends.
        p = *end != '\0' ? end + 1 : end;
    }
    if (u->pin_source != NULL && u->pin_value != NULL)
        return fail(why, room, "both pin-source and pin-value", "", 0);
    if (u->type != NULL && strcmp(u->type, "private") != 0 && strcmp(u->type, "public") != 0)
        return fail(why, room, "a type that is no key of a pair", u->type, strlen(u->type));
    return true;
}
