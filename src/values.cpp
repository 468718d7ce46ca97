// The values that images and options carry, read and compared: versions in
// the order of GNU sort -V, markers, whole numbers, times and digests; see
// image.h.
#include "image.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// ---- Versions --------------------------------------------------------------

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// How sort -V ranks a byte outside a run of digits: '~' before the end of
// the text, the end before anything else, letters by their value, then every
// other byte.
static int rank(const char *s, size_t n, size_t i)
{
    if (i >= n)
        return -1;
    if (is_digit(s[i]))
        return 0;
    if (is_letter(s[i]))
        return (unsigned char)s[i];
    return s[i] == '~' ? -2 : (unsigned char)s[i] + 256;
}

// Debian's comparison of versions, on which sort -V builds: alternately a
// run of other bytes, by rank, and a run of digits, by its value.
static int debian_compare(const char *a, size_t an, const char *b, size_t bn)
{
    size_t i = 0, j = 0;

    while (i < an || j < bn) {
        while ((i < an && !is_digit(a[i])) || (j < bn && !is_digit(b[j]))) {
            const int ra = rank(a, an, i), rb = rank(b, bn, j);
            if (ra != rb)
                return ra - rb;
            i++;
            j++;
        }
        while (i < an && a[i] == '0')
            i++;
        while (j < bn && b[j] == '0')
            j++;
        int first_difference = 0;
        for (; i < an && j < bn && is_digit(a[i]) && is_digit(b[j]); i++, j++)
            if (first_difference == 0)
                first_difference = a[i] - b[j];
        if (i < an && is_digit(a[i]))
            return 1;  // the longer number
        if (j < bn && is_digit(b[j]))
            return -1;
        if (first_difference != 0)
            return first_difference;
    }
    return 0;
}

// Whether s[k..n) is a file name's suffix as sort -V sees one: one or more
// of a dot, a letter or '~', then letters, digits and '~'.
static bool is_suffix(const char *s, size_t k, size_t n)
{
    while (k < n) {
        if (s[k] != '.' || k + 1 == n || !(is_letter(s[k + 1]) || s[k + 1] == '~'))
            return false;
        for (k += 2; k < n && (is_letter(s[k]) || is_digit(s[k]) || s[k] == '~'); k++)
            ;
    }
    return true;
}

// The text without its longest suffix; its first byte always stays.
static size_t without_suffix(const char *s, size_t n)
{
    for (size_t k = 1; k < n; k++)
        if (is_suffix(s, k, n))
            return k;
    return n;
}

int compare_versions(const char *a, size_t an, const char *b, size_t bn)
{
    const size_t ap = without_suffix(a, an), bp = without_suffix(b, bn);
    const int without = debian_compare(a, ap, b, bp);

    return without != 0 || (ap == an && bp == bn) ? without : debian_compare(a, an, b, bn);
}

// ---- Values ----------------------------------------------------------------

bool parse_marker(const char *s, uint8_t *marker)
{
    const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char *digits = hex ? s + 2 : s;
    unsigned long v;

    // strtoul would also take a sign, leading blanks and a second 0x.
    if (*digits == '\0' || digits[strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789")] != '\0')
        return false;
    errno = 0;
    v = strtoul(digits, NULL, hex ? 16 : 10);
    if (errno != 0 || v > 255)
        return false;
    *marker = (uint8_t)v;
    return true;
}

bool whole_number(const char *s, const char *end, uint64_t max, uint64_t *v)
{
    *v = 0;
    if (s == end)
        return false;
    for (; s < end; s++) {
        if (!is_digit(*s) || *v > (max - (uint64_t)(*s - '0')) / 10)
            return false;
        *v = *v * 10 + (uint64_t)(*s - '0');
    }
    return true;
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar:
// years counted from March, so that a leap day ends its year, in eras of
// 400 years of 146097 days each.
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

bool parse_time(const char *s, int64_t *t)
{
    static const char form[] = "dddd-dd-ddTdd:dd:ddZ";
    static const unsigned char month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint64_t v = 0, f[6];

    if (s[strspn(s, "0123456789")] == '\0') {
        if (!whole_number(s, s + strlen(s), INT64_MAX, &v))
            return false;
        *t = (int64_t)v;
        return true;
    }
    if (strlen(s) != sizeof form - 1)
        return false;
    for (size_t i = 0; i < sizeof form - 1; i++)
        if (form[i] == 'd' ? !is_digit(s[i]) : s[i] != form[i])
            return false;
    const size_t at[] = {0, 5, 8, 11, 14, 17}, len[] = {4, 2, 2, 2, 2, 2};
    for (size_t i = 0; i < 6; i++)
        (void)whole_number(s + at[i], s + at[i] + len[i], 9999, &f[i]);
    const bool leap = f[0] % 4 == 0 && (f[0] % 100 != 0 || f[0] % 400 == 0);
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > month_days[f[1] - 1] || (f[1] == 2 && f[2] == 29 && !leap) ||
        f[3] > 23 || f[4] > 59 || f[5] > 59)
        return false;
    *t = days_from_civil((int64_t)f[0], (unsigned)f[1], (unsigned)f[2]) * 86400 + (int64_t)(f[3] * 3600 + f[4] * 60 + f[5]);
    return true;
}

bool is_digest(const char *s)
{
    return strlen(s) == 64 && strspn(s, "0123456789abcdefABCDEF") == 64;
}
