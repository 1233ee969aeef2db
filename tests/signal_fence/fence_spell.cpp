// Makes one of the calls of spellings.hpp as a program that a test runs makes it, and
// prints what it answered: "answer <value> <errno>" or "unavailable <why>".
//   qob_fence_spell <spelling>
#include <cstdio>

#include "spellings.hpp"

int main(int argc, char** argv) {
  const qob::fence_test::Spelling* spelling = argc == 2 ? qob::fence_test::spelling_named(argv[1]) : nullptr;
  if (spelling == nullptr) {
    std::fprintf(stderr, "usage: qob_fence_spell <spelling> (one of spellings.hpp)\n");
    return 2;
  }
  const qob::fence_test::Answer answer = spelling->make();
  if (answer.unavailable != nullptr) {
    std::printf("unavailable %s\n", answer.unavailable);
  } else {
    std::printf("answer %ld %d\n", answer.value, answer.error);
  }
  return 0;
}
