// Stands in for libFuzzer where the compiler has none: replays every file of the folders or
// files named on the command line, then a fixed series of pseudo-random mutations of them
// (-mutations=N per seed, for targets whose every input is slow).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size);
// Weak, so that a target without an initializer still links; the address is then null, which
// main() tests.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***);

namespace {

constexpr int kDefaultMutationsPerSeed = 2000;

std::vector<uint8_t> readFile(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv)
{
    // Runs before the arguments are read, as it may change them, or end the program after writing
    // seeds.
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    // Starts with one empty input, so the target runs even when no path is given. With three files
    // and the default count that makes 4 seeds of 2001 runs each, 8004 in all.
    std::vector<std::vector<uint8_t>> seeds{{}};
    int mutationsPerSeed = kDefaultMutationsPerSeed;
    for (int i = 1; i < argc; ++i) {
        std::string_view const argument(argv[i]);
        if (argument.starts_with("-mutations=")) {
            // Text that is no number gives 0, which replays the seeds without mutations.
            mutationsPerSeed = std::atoi(argv[i] + std::strlen("-mutations="));
            continue;
        }
        std::filesystem::path const path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            // Subfolders are not entered.
            for (auto const& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file())
                    seeds.push_back(readFile(entry.path()));
        } else if (std::filesystem::is_regular_file(path)) {
            seeds.push_back(readFile(path));
        }
    }
    // The fixed start value gives the same series in each run, but one generator serves all seeds,
    // so a mutation also depends on the seeds before it and their order.
    std::mt19937 random(1);
    for (auto const& seed : seeds) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        for (int n = 0; n < mutationsPerSeed; ++n) {
            std::vector<uint8_t> input = seed;
            // From 1 to 8 edits, applied one upon another.
            int const edits = 1 + static_cast<int>(random() % 8);
            for (int e = 0; e < edits; ++e) {
                switch (random() % 4) {
                case 0:
                    if (!input.empty())
                        input[random() % input.size()] = static_cast<uint8_t>(random());
                    break;
                case 1:
                    // The new byte goes before an existing one, or becomes the first of an empty
                    // input.
                    input.insert(input.begin() +
                                     static_cast<std::ptrdiff_t>(input.empty() ? 0 : random() % input.size()),
                                 static_cast<uint8_t>(random()));
                    break;
                case 2:
                    if (!input.empty())
                        input.resize(random() % input.size());
                    break;
                default:
                    if (!input.empty())
                        input[random() % input.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                    break;
                }
            }
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
    }
    return 0;
}
