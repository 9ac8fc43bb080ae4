/* Text helpers the examples share. A handset's UCS-2 message reaches you converted to GBK (code
 * page 936); a terminal wants UTF-8. A real application converts with iconv or its platform's
 * API; this small table covers the characters the demo uses, and shows any other GBK character
 * as <hex>. */
#ifndef BRENVIK_EXAMPLE_TEXT_H
#define BRENVIK_EXAMPLE_TEXT_H

#include <stdio.h>
#include <string.h>

static const struct {
    unsigned char gbk[2];
    const char* utf8;
} example_gbk_table[] = {
    {{0xC4, 0xE3}, "\xE4\xBD\xA0"}, /* 你 */
    {{0xBA, 0xC3}, "\xE5\xA5\xBD"}, /* 好 */
    {{0xCA, 0xC0}, "\xE4\xB8\x96"}, /* 世 */
    {{0xBD, 0xE7}, "\xE7\x95\x8C"}, /* 界 */
    {{0xCA, 0xD5}, "\xE6\x94\xB6"}, /* 收 */
    {{0xB5, 0xBD}, "\xE5\x88\xB0"}, /* 到 */
    {{0xD0, 0xBB}, "\xE8\xB0\xA2"}, /* 谢 */
    {{0xA3, 0xAC}, "\xEF\xBC\x8C"}, /* ， */
    {{0xB6, 0xCC}, "\xE7\x9F\xAD"}, /* 短 */
    {{0xD0, 0xC5}, "\xE4\xBF\xA1"}, /* 信 */
};

/* Prints length bytes of GBK (ASCII included) as UTF-8. */
static void example_print_gbk(const char* text, int length) {
    const unsigned char* bytes = (const unsigned char*)text;
    int i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            putchar(bytes[i] >= 0x20 ? bytes[i] : '?');
            ++i;
            continue;
        }
        if (i + 1 < length) {
            size_t k;
            const char* utf8 = NULL;
            for (k = 0; k < sizeof example_gbk_table / sizeof example_gbk_table[0]; ++k)
                if (example_gbk_table[k].gbk[0] == bytes[i] && example_gbk_table[k].gbk[1] == bytes[i + 1])
                    utf8 = example_gbk_table[k].utf8;
            if (utf8 != NULL)
                fputs(utf8, stdout);
            else
                printf("<%02X%02X>", bytes[i], bytes[i + 1]);
            i += 2;
            continue;
        }
        printf("<%02X>", bytes[i]);
        ++i;
    }
}

/* A text of the characters of example_gbk_table, given as UTF-8, into big-endian UCS-2 (what
 * Msg_Fmt 8 asks for). Returns the number of bytes written, at most capacity. */
static int example_utf8_to_ucs2(const char* utf8, char* out, int capacity) {
    const unsigned char* s = (const unsigned char*)utf8;
    int written = 0;
    while (*s != 0 && written + 2 <= capacity) {
        unsigned code;
        if (s[0] < 0x80) {
            code = s[0];
            s += 1;
        } else if ((s[0] & 0xE0) == 0xC0 && s[1] != 0) {
            code = (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
            s += 2;
        } else if ((s[0] & 0xF0) == 0xE0 && s[1] != 0 && s[2] != 0) {
            code = (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
            s += 3;
        } else {
            code = '?';
            s += 1;
        }
        out[written++] = (char)(code >> 8);
        out[written++] = (char)(code & 0xFF);
    }
    return written;
}

#endif
