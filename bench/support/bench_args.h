// The command line every benchmark program shares: --help (or -h) prints the
// usage line and what the program measures, then exits 0; an argument the
// program does not take is refused with the usage line on standard error and
// status 2, before anything starts. Header only, so programs that link none
// of the bench support library can use it too.
#pragma once

#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ryx::bench {

class Usage {
public:
    // line: what follows "usage: " (one program call a line); about: what it measures.
    Usage(const char *line, const char *about) : mLine(line), mAbout(about) {}

    // Exits 0 after printing the usage when argv holds --help or -h.
    void Help(int argc, char **argv) const
    {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::printf("usage: %s\n\n%s\n", mLine, mAbout);
                std::exit(0);
            }
        }
    }

    [[noreturn]] void Refuse(const std::string &why) const
    {
        std::fprintf(stderr, "%s\nusage: %s\n(--help says more)\n", why.c_str(), mLine);
        std::exit(2);
    }

    // text as a whole number of at least least, else refused.
    int Number(const std::string &text, int least = 1) const
    {
        char *end = nullptr;
        errno = 0;
        long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || value < least || value > std::numeric_limits<int>::max()) {
            Refuse("not a whole number of at least " + std::to_string(least) + ": '" + text + "'");
        }
        return static_cast<int>(value);
    }

    // Help, then nothing else taken.
    void NoArguments(int argc, char **argv) const
    {
        Help(argc, argv);
        AtMost(argc, argv, 0);
    }

    // Help, then the program's one optional argument, a whole number (rounds, a scale); fallback without it.
    int OnlyNumber(int argc, char **argv, int fallback) const
    {
        Help(argc, argv);
        AtMost(argc, argv, 1);
        return argc > 1 ? Number(argv[1]) : fallback;
    }

    // True when arg is "<name>=N" (name with its dashes); N goes to value, refused when it is no number.
    bool Option(const std::string &arg, const std::string &name, int &value, int least = 1) const
    {
        if (arg.rfind(name + "=", 0) != 0) {
            return false;
        }
        value = Number(arg.substr(name.size() + 1), least);
        return true;
    }

    // True when arg is "<name>=TEXT"; TEXT goes to value.
    static bool Option(const std::string &arg, const std::string &name, std::string &value)
    {
        if (arg.rfind(name + "=", 0) != 0) {
            return false;
        }
        value = arg.substr(name.size() + 1);
        return true;
    }

    // Refuses an argument at index at or beyond the first count taken ones.
    void AtMost(int argc, char **argv, int count) const
    {
        if (argc > count + 1) {
            Refuse(std::string("unknown argument '") + argv[count + 1] + "'");
        }
    }

    // Refuses value unless it is one of the words of choices ("a|b|c").
    void OneOf(const std::string &value, const std::string &choices) const
    {
        std::string padded = "|" + choices + "|";
        if (value.empty() || value.find('|') != std::string::npos ||
            padded.find("|" + value + "|") == std::string::npos) {
            Refuse("'" + value + "' is none of " + choices);
        }
    }

private:
    const char *mLine;
    const char *mAbout;
};

}  // namespace ryx::bench
