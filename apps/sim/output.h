// Serialised output of dralo-sim. The host callback runs on the library's threads while the
// console prints on the main thread; each line goes out whole, under one lock, and is flushed
// at once so that a reader on a pipe sees it immediately.
#pragma once

#include <cstdio>
#include <string>

namespace dralosim {

void PrintLine(std::FILE* out, const std::string& line);  // appends '\n'

// "[0 2 9]" for the set bits of the low 16 bits of a word, "[]" for none.
std::string ChannelList(int word);

// "dev 0 port 5000: 1 connection, inputs 0x0005 [0 2], outputs 0x0000 []"
std::string DeviceLine(int device, int port, int connections, int inputs, int outputs);

}  // namespace dralosim
