/* Links against the installed library and calls two functions that need no gateway. */
#include <stdio.h>

#include <brenvik.h>

int main(void) {
    uint32_t first = GetSeqid();
    if (GetSeqid() != first + 1 || CMPP_ActiveTest(0) != 0 || CMPP_Close() != 0) return 1;
    puts("installed library works");
    return 0;
}
