// Each line marked "planted" breaks one naming rule of docs/style.md; the
// lint must report every one of them, on its own line.
#include <cstdint>

namespace Fixture {  // planted: namespace

class bad_class {};  // planted: class

struct bad_struct {};  // planted: struct

enum class Colour { red };  // planted: enum value

using bad_alias = int;  // planted: type alias

constexpr int lower_constant = 1;  // planted: constexpr

int lower_global = 0;  // planted: global variable

void BadFunction() {}  // planted: function

int sum(int FirstTerm, int second) { return FirstTerm + second; }  // planted: parameter

class Holder {
 public:
  int Value = 0;  // planted: member

  void BadMethod() {}  // planted: method

 private:
  int count = 0;  // planted: private member
};

void local() {
  int BadLocal = 0;  // planted: variable
  (void)BadLocal;
}

}  // namespace Fixture
