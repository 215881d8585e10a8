#include "bno055_impl.hpp"
