/* C API: filled in by the facade work. */
#pragma once
