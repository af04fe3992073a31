#pragma once
// Whether a list left beside the ban file holds a ban the file lacks, told
// from their texts as the server writes them: a leftover that holds none
// adds nothing to the file when it is kept.
#include <string_view>

// Whether `list`, the text of a list as banFileText writes it or the start
// of one (a save cut short), holds a ban that `file` does not hold as
// written there: a whole ban of it that is no ban of `file`, or a ban begun
// and cut off that is not the start of one of `file`'s. A list of another
// form holds one as far as this can tell. May throw std::bad_alloc.
bool holdsABanTheFileLacks(std::string_view list, std::string_view file);
