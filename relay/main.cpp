#include <cstdio>

int main()
{
    std::fprintf(stderr, "Usage: KorvaneRelay [port]\n");
    return 0;
}
