#include <cstdio>

int main()
{
    std::fprintf(stderr, "Usage: KorvaneDevCentral --listen ADDRESS:PORT --cert FILE --key FILE [--db FILE]\n");
    return 0;
}
