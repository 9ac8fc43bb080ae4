// Uses the installed C++ interface: a text coded and a client refusing options out of range.
#include <brenvik/client.hpp>
#include <brenvik/text.hpp>
#include <cstdio>

int main() {
    brenvik::EncodedText gbk = brenvik::ToGbk("\xE4\xBD\xA0\xE5\xA5\xBD");
    if (!gbk || gbk.bytes.size() != 4 || gbk.bytes[0] != 0xC4) return 1;
    brenvik::Options options;  // no account: refused before anything starts
    brenvik::Client client(options);
    if (client.Start().result != brenvik::StartResult::InvalidOptions) return 1;
    std::puts("consumer_cxx: ok");
    return 0;
}
