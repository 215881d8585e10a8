#include "bno055_c.h"
