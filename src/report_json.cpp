// swugimg's results as JSON: one object a line, every name and text as a
// JSON string whatever its bytes; see report.h.
#include <stdlib.h>

#include "report.h"

// The length of the valid UTF-8 sequence that starts at s, or 0.
static size_t utf8_length(const unsigned char *s)
{
    if (s[0] < 0x80)
        return 1;
    const size_t n = s[0] >= 0xC2 && s[0] <= 0xDF ? 2 : s[0] >= 0xE0 && s[0] <= 0xEF ? 3 : s[0] >= 0xF0 && s[0] <= 0xF4 ? 4 : 0;
    // The second byte's range rules out overlong forms, surrogates and code
    // points past U+10FFFF.
    const unsigned char lo = s[0] == 0xE0 ? 0xA0 : s[0] == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = s[0] == 0xED ? 0x9F : s[0] == 0xF4 ? 0x8F : 0xBF;

    if (n == 0 || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return n;
}

// s as a JSON string. A byte that is not part of valid UTF-8 is written as
// the lone surrogate \udcXX, as Python's surrogateescape does, which no valid
// text gives: every line stays JSON, and no two names come out the same.
static void emit_json_string(RESULTS *out, const char *s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);

    say(out, "\"", 1);
    while (*p != '\0') {
        const size_t n = utf8_length(p);
        if (n == 0)
            sayf(out, "\\u%04x", 0xDC00 + *p++);
        else if (*p == '"' || *p == '\\')
            sayf(out, "\\%c", *p++);
        else if (*p < 0x20)
            sayf(out, "\\u%04x", *p++);
        else {
            say(out, reinterpret_cast<const char *>(p), n);
            p += n;
        }
    }
    say(out, "\"", 1);
}

// A JSON string, or null for none or an empty one.
static void emit_json_or_null(RESULTS *out, const char *s)
{
    if (s == NULL || s[0] == '\0')
        say(out, "null", 4);
    else
        emit_json_string(out, s);
}

// "verdict", then "fault", the words as the text form gives them, and
// "reason", their code; null for both where the image is sound.
static void emit_json_verdict(RESULTS *out, const IMAGE_REPORT *r)
{
    sayf(out, "\"verdict\":\"%s\",\"fault\":", r->reason == SOUND ? "OK" : "FAILED");
    char *words = fault_words(r);
    // Without room for its particulars, the reason's words alone.
    emit_json_or_null(out, words != NULL ? words : reason_words(r->reason));
    free(words);
    say(out, ",\"reason\":", 10);
    emit_json_or_null(out, reason_code(r->reason));
}

void info_json(RESULTS *out, const IMAGE_REPORT *r)
{
    char version[VERSION_TEXT_SIZE];

    version_text(r->head.version, version);
    sayf(out, "{\"marker\":%u,\"length\":%u,\"size\":%lld,\"present\":%u,\"padded\":%u,\"trailing\":%lld,",
          r->head.sw_or_fmw, r->head.length, (long long)r->size, r->present, r->padding, (long long)r->trailing);
    sayf(out, "\"stored_checksum\":%u,\"computed_checksum\":", r->head.CRC);
    if (r->computed_ok)
        sayf(out, "%u", r->computed);
    else
        say(out, "null", 4);
    say(out, ",\"version\":", 11);
    emit_json_string(out, version);
    say(out, ",", 1);
    emit_json_verdict(out, r);
    say(out, ",\"sha256\":", 10);
    emit_json_or_null(out, r->sha256);
    say(out, ",\"payload_sha256\":", 18);
    emit_json_or_null(out, r->payload_sha256);
    say(out, "}\n", 2);
}

void verdict_json(RESULTS *out, const char *name, const IMAGE_REPORT *r, const char *output, bool written)
{
    say(out, "{\"name\":", 8);
    emit_json_string(out, name);
    say(out, ",", 1);
    emit_json_verdict(out, r);
    sayf(out, ",\"signed\":%s,\"key_id\":", r->is_signed ? "true" : "false");
    emit_json_or_null(out, r->key_id);
    say(out, ",\"signers\":", 11);
    if (!r->keys_given)
        say(out, "null", 4);
    for (size_t i = 0; r->keys_given && i < r->signers; i++)
        sayf(out, "%c\"%s\"", i == 0 ? '[' : ',', r->signer_id[i]);
    if (r->keys_given)
        say(out, r->signers == 0 ? "[]" : "]", r->signers == 0 ? 2 : 1);
    say(out, ",\"trusted_comment\":", 19);
    if (r->trusted_comment != NULL)
        emit_json_string(out, r->trusted_comment);
    else
        say(out, "null", 4);
    say(out, ",\"seccnt\":", 10);
    if (r->trusted_comment != NULL && r->has_seccnt)
        sayf(out, "%u", r->seccnt);
    else
        say(out, "null", 4);
    say(out, ",\"expires\":", 11);
    if (r->trusted_comment != NULL && r->has_expires)
        sayf(out, "%lld", (long long)r->expires);
    else
        say(out, "null", 4);
    say(out, ",\"sha256\":", 10);
    emit_json_or_null(out, r->sha256);
    // What the header says, once the image could be read.
    if (r->read) {
        char version[VERSION_TEXT_SIZE];
        version_text(r->head.version, version);
        sayf(out, ",\"marker\":%u,\"version\":", r->head.sw_or_fmw);
        emit_json_string(out, version);
        sayf(out, ",\"length\":%u", r->head.length);
    } else {
        const char nothing[] = ",\"marker\":null,\"version\":null,\"length\":null";
        say(out, nothing, sizeof nothing - 1);
    }
    say(out, ",\"payload_sha256\":", 18);
    emit_json_or_null(out, r->payload_sha256);
    if (output != NULL) {
        say(out, ",\"output\":", 10);
        emit_json_string(out, output);
        sayf(out, ",\"written\":%s", written ? "true" : "false");
    }
    say(out, "}\n", 2);
}

