/* sscanf_s: one conversion at a time through the C library's sscanf, so that
 * string conversions can be bounded by the caller's buffer sizes. */
#include "chkmem.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PIECE_MAX 1024

typedef struct {
    int suppress;
    size_t width;    /* 0: none given */
    char length[3];  /* hh h l ll j z t L */
    char conv;       /* d i u o x X f e g a s c [ p n ... */
    const char *set; /* for '[': from '[' to ']' inclusive */
    size_t setLen;
    const char *end; /* first format character after the directive */
} Directive;

static int ParseDirective(const char *p, Directive *d)
{
    memset(d, 0, sizeof(*d));
    p++; /* '%' */
    if (*p == '*') {
        d->suppress = 1;
        p++;
    }
    while (*p >= '0' && *p <= '9') {
        d->width = d->width * 10 + (size_t)(*p - '0');
        p++;
    }
    size_t li = 0;
    while (li < 2 && strchr("hljztL", *p) != NULL && *p != '\0') {
        d->length[li++] = *p++;
    }
    if (*p == '\0') {
        return -1;
    }
    d->conv = *p;
    if (*p == '[') {
        const char *q = p + 1;
        if (*q == '^') {
            q++;
        }
        if (*q == ']') {
            q++;
        }
        q = strchr(q, ']');
        if (q == NULL) {
            return -1;
        }
        d->set = p;
        d->setLen = (size_t)(q - p + 1);
        p = q;
    }
    d->end = p + 1;
    return 0;
}

/* Builds literal + directive text + "%n" into out. */
static int BuildPiece(char *out, const char *lit, size_t litLen, const Directive *d, size_t width)
{
    if (litLen + 64 + d->setLen >= PIECE_MAX) {
        return -1;
    }
    memcpy(out, lit, litLen);
    char *w = out + litLen;
    if (d->conv == 'n') {
        strcpy(w, "%n");
        return 0;
    }
    w += sprintf(w, "%%%s", d->suppress ? "*" : "");
    if (width != 0) {
        w += sprintf(w, "%zu", width);
    }
    w += sprintf(w, "%s", d->length);
    if (d->conv == '[') {
        memcpy(w, d->set, d->setLen);
        w += d->setLen;
    } else {
        *w++ = d->conv;
    }
    strcpy(w, "%n");
    return 0;
}

/* Reads one bounded string conversion into dest of size `size`. Returns the
 * characters consumed, or -1 when it did not match or did not fit. */
static int ScanBounded(const char *in, char *piece, const char *lit, size_t litLen, const Directive *d, char *dest,
                       size_t size)
{
    int used = -1;
    if (d->conv == 'c') {
        size_t n = d->width ? d->width : 1;
        if (n > size || BuildPiece(piece, lit, litLen, d, n) != 0) {
            return -1;
        }
        return sscanf(in, piece, dest, &used) == 1 ? used : -1;
    }
    if (d->width != 0 && d->width < size) {
        if (BuildPiece(piece, lit, litLen, d, d->width) != 0) {
            return -1;
        }
        return sscanf(in, piece, dest, &used) == 1 ? used : -1;
    }
    /* Read one character more than fits to tell a fitting token from a cut one. */
    char *tmp = malloc(size + 1);
    if (tmp == NULL || BuildPiece(piece, lit, litLen, d, size) != 0) {
        free(tmp);
        return -1;
    }
    int r = sscanf(in, piece, tmp, &used);
    if (r != 1 || strlen(tmp) >= size) {
        free(tmp);
        return -1;
    }
    memcpy(dest, tmp, strlen(tmp) + 1);
    free(tmp);
    return used;
}

int vsscanf_s(const char *buffer, const char *format, va_list ap)
{
    if (buffer == NULL || format == NULL) {
        return -1;
    }
    char piece[PIECE_MAX];
    const char *in = buffer;
    const char *lit = format;
    int assigned = 0;
    const char *p = format;
    while (*p != '\0') {
        if (*p != '%') {
            p++;
            continue;
        }
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        Directive d;
        if (ParseDirective(p, &d) != 0) {
            return assigned;
        }
        size_t litLen = (size_t)(p - lit);
        int used = -1;
        if (d.conv == 'n') {
            if (BuildPiece(piece, lit, litLen, &d, 0) != 0) {
                return assigned;
            }
            sscanf(in, piece, &used);
            if (used < 0) {
                return assigned;
            }
            if (!d.suppress) {
                *va_arg(ap, int *) = (int)(in - buffer) + used;
            }
        } else if (strchr("sc[", d.conv) != NULL && !d.suppress) {
            char *dest = va_arg(ap, char *);
            size_t size = va_arg(ap, size_t);
            if (dest == NULL || size == 0) {
                return assigned;
            }
            if (*in == '\0' && assigned == 0) {
                dest[0] = '\0';
                return -1;
            }
            used = ScanBounded(in, piece, lit, litLen, &d, dest, size);
            if (used < 0) {
                dest[0] = '\0';
                return assigned;
            }
            assigned++;
        } else {
            void *dest = d.suppress ? NULL : va_arg(ap, void *);
            if (BuildPiece(piece, lit, litLen, &d, d.width) != 0) {
                return assigned;
            }
            int r = d.suppress ? sscanf(in, piece, &used) : sscanf(in, piece, dest, &used);
            if (r == EOF && assigned == 0) {
                return -1;
            }
            if (used < 0) {
                return assigned;
            }
            if (!d.suppress) {
                assigned++;
            }
        }
        in += used;
        p = d.end;
        lit = p;
    }
    return assigned;
}

int sscanf_s(const char *buffer, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsscanf_s(buffer, format, ap);
    va_end(ap);
    return n;
}
