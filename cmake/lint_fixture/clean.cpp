// Every name here follows docs/style.md: the lint must pass it untouched.
#include <cstdint>
#include <type_traits>

namespace fixture {

class GoodClass {
 public:
  int value = 0;
  void good_method() { ++count_; }

 private:
  int count_ = 0;
};

enum class Colour { Red };
using GoodAlias = int;
constexpr int UPPER_CONSTANT = 1;
int GLOBAL_COUNT = 0;

template <class T>
struct is_good : std::false_type {};

int sum(int first, int second) {
  const int total = first + second;
  static const int limit = 3;
  return total + limit;
}

}  // namespace fixture
