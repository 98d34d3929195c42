"""Finding and describing dibkit's C library (libdibkit_c.so.1) for ctypes.

The library is looked for, in order, at:
  1. DIBKIT_LIBRARY: the library file itself, or the folder that holds it;
  2. DIBKIT_PREFIX: an install prefix (its lib, lib64 or lib/<multiarch>);
  3. the prefix this package was installed into (pip install --prefix P puts
     it into P/lib/pythonX.Y/site-packages, beside P/lib);
  4. a build of the source tree this package sits in (build/*/lib);
  5. the system's library paths (ld.so's own search, LD_LIBRARY_PATH).
"""

import ctypes
import ctypes.util
import glob
import os
import sysconfig

SONAME = "libdibkit_c.so.1"

_c_int32 = ctypes.c_int32
_c_uint32 = ctypes.c_uint32
_c_uint64 = ctypes.c_uint64
_c_size_t = ctypes.c_size_t
_c_char_p = ctypes.c_char_p
_c_void_p = ctypes.c_void_p
_u8_p = ctypes.POINTER(ctypes.c_uint8)
_i32_p = ctypes.POINTER(ctypes.c_int32)


def _lib_folders(prefix):
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    names = ["lib", "lib64"] + (["lib/" + multiarch] if multiarch else [])
    return [os.path.join(prefix, n) for n in names]


def candidates():
    """Where the library is looked for, in order."""
    out = []
    lib = os.environ.get("DIBKIT_LIBRARY")
    if lib:
        out.append(os.path.join(lib, SONAME) if os.path.isdir(lib) else lib)
    prefix = os.environ.get("DIBKIT_PREFIX")
    if prefix:
        out += [os.path.join(d, SONAME) for d in _lib_folders(prefix)]
    here = os.path.dirname(os.path.abspath(__file__))
    # site-packages -> pythonX.Y -> lib -> prefix
    up = here
    for _ in range(5):
        up = os.path.dirname(up)
        out += [os.path.join(d, SONAME) for d in _lib_folders(up)]
    source = os.path.dirname(os.path.dirname(here))
    out += sorted(glob.glob(os.path.join(source, "build", "*", "lib", SONAME)))
    found = ctypes.util.find_library("dibkit_c")
    if found:
        out.append(found)
    out.append(SONAME)
    return out


def load_library():
    errors = []
    for path in candidates():
        if os.path.sep in path and not os.path.exists(path):
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append("%s: %s" % (path, e))
    raise OSError("dibkit: cannot find %s; set DIBKIT_LIBRARY to the library (or its folder) or "
                  "DIBKIT_PREFIX to dibkit's install prefix%s"
                  % (SONAME, "".join("\n  " + e for e in errors)))


# (name, result type, argument types)
_CALLS = [
    ("dibkit_version", _c_char_p, []),
    ("dibkit_version_number", _c_int32, []),
    ("dibkit_abi_version", _c_int32, []),
    ("dibkit_status_name", _c_char_p, [_c_int32]),
    ("dibkit_status_text", _c_char_p, [_c_int32]),
    ("dibkit_format_name", _c_char_p, [_c_int32]),
    ("dibkit_format_from_name", _c_int32, [_c_char_p, _i32_p]),
    ("dibkit_format_from_path", _c_int32, [_c_char_p, _i32_p]),
    ("dibkit_default_max_pixels", _c_uint64, []),
    # information
    ("dibkit_info_read", _c_int32, [_c_char_p, _c_int32, ctypes.POINTER(_c_void_p)]),
    ("dibkit_info_read_memory", _c_int32,
     [_c_void_p, _c_size_t, _c_int32, ctypes.POINTER(_c_void_p)]),
    ("dibkit_info_free", None, [_c_void_p]),
    ("dibkit_info_format", _c_int32, [_c_void_p]),
    ("dibkit_info_width", _c_int32, [_c_void_p]),
    ("dibkit_info_height", _c_int32, [_c_void_p]),
    ("dibkit_info_bits_per_pixel", _c_int32, [_c_void_p]),
    ("dibkit_info_page", _c_int32, [_c_void_p]),
    ("dibkit_info_page_count", _c_int32, [_c_void_p]),
    ("dibkit_info_x_resolution", _c_int32, [_c_void_p]),
    ("dibkit_info_y_resolution", _c_int32, [_c_void_p]),
    ("dibkit_info_size_mem", _c_uint64, [_c_void_p]),
    ("dibkit_info_compression", _c_char_p, [_c_void_p]),
    ("dibkit_info_is_png", _c_int32, [_c_void_p]),
    ("dibkit_info_has_hotspot", _c_int32, [_c_void_p]),
    ("dibkit_info_hotspot_x", _c_int32, [_c_void_p]),
    ("dibkit_info_hotspot_y", _c_int32, [_c_void_p]),
    ("dibkit_page_count", _c_int32, [_c_char_p, _i32_p]),
    # loading
    ("dibkit_load_options_new", _c_void_p, []),
    ("dibkit_load_options_free", None, [_c_void_p]),
    ("dibkit_load_options_set_page", _c_int32, [_c_void_p, _c_int32]),
    ("dibkit_load_options_set_max_pixels", _c_int32, [_c_void_p, _c_uint64]),
    ("dibkit_load_options_set_read_buffer_size", _c_int32, [_c_void_p, _c_int32]),
    ("dibkit_load_options_set_tolerate_short_read", _c_int32, [_c_void_p, _c_int32]),
    ("dibkit_load", _c_int32, [_c_char_p, _c_void_p, ctypes.POINTER(_c_void_p)]),
    ("dibkit_load_memory", _c_int32,
     [_c_void_p, _c_size_t, _c_void_p, ctypes.POINTER(_c_void_p)]),
    # images
    ("dibkit_image_new", _c_int32, [_c_int32, _c_int32, _c_int32, ctypes.POINTER(_c_void_p)]),
    ("dibkit_image_new_rgba", _c_int32,
     [_c_void_p, _c_int32, _c_int32, _c_size_t, ctypes.POINTER(_c_void_p)]),
    ("dibkit_image_free", None, [_c_void_p]),
    ("dibkit_image_width", _c_int32, [_c_void_p]),
    ("dibkit_image_height", _c_int32, [_c_void_p]),
    ("dibkit_image_bits_per_pixel", _c_int32, [_c_void_p]),
    ("dibkit_image_bytes_per_line", _c_int32, [_c_void_p]),
    ("dibkit_image_order", _c_int32, [_c_void_p]),
    ("dibkit_image_colors_used", _c_int32, [_c_void_p]),
    ("dibkit_image_x_resolution", _c_int32, [_c_void_p]),
    ("dibkit_image_y_resolution", _c_int32, [_c_void_p]),
    ("dibkit_image_set_resolution", _c_int32, [_c_void_p, _c_int32, _c_int32]),
    ("dibkit_image_format", _c_int32, [_c_void_p]),
    ("dibkit_image_page", _c_int32, [_c_void_p]),
    ("dibkit_image_page_count", _c_int32, [_c_void_p]),
    ("dibkit_image_has_hotspot", _c_int32, [_c_void_p]),
    ("dibkit_image_hotspot_x", _c_int32, [_c_void_p]),
    ("dibkit_image_hotspot_y", _c_int32, [_c_void_p]),
    ("dibkit_image_row", _u8_p, [_c_void_p, _c_int32]),
    ("dibkit_image_mutable_row", _u8_p, [_c_void_p, _c_int32]),
    ("dibkit_image_get_palette", _c_int32, [_c_void_p, _c_void_p, _c_size_t]),
    ("dibkit_image_set_palette", _c_int32, [_c_void_p, _c_void_p, _c_int32]),
    ("dibkit_image_has_mask", _c_int32, [_c_void_p]),
    ("dibkit_image_get_mask", _c_int32, [_c_void_p, _c_void_p, _c_size_t]),
    ("dibkit_image_set_mask", _c_int32, [_c_void_p, _c_void_p, _c_size_t]),
    ("dibkit_image_rgba_size", _c_size_t, [_c_void_p]),
    ("dibkit_image_to_rgba", _c_int32, [_c_void_p, _c_void_p, _c_size_t]),
    # saving
    ("dibkit_save_options_new", _c_void_p, []),
    ("dibkit_save_options_free", None, [_c_void_p]),
    ("dibkit_save_options_set_format", _c_int32, [_c_void_p, _c_int32]),
    ("dibkit_save_options_set_bits_per_pixel", _c_int32, [_c_void_p, _c_int32]),
    ("dibkit_save_options_set_page", _c_int32, [_c_void_p, _c_int32, _c_int32]),
    ("dibkit_save_options_set_hotspot", _c_int32, [_c_void_p, _c_int32, _c_int32]),
    ("dibkit_save_options_set_flags", _c_int32, [_c_void_p, _c_uint32]),
    ("dibkit_save", _c_int32, [_c_void_p, _c_char_p, _c_void_p]),
    ("dibkit_save_memory", _c_int32,
     [_c_void_p, _c_void_p, ctypes.POINTER(_c_void_p), ctypes.POINTER(_c_size_t)]),
    ("dibkit_free", None, [_c_void_p]),
    ("dibkit_delete_page", _c_int32, [_c_char_p, _c_int32, _c_uint32]),
]

# Calls that later libraries of the same soname add; absent ones are None.
_OPTIONAL_CALLS = [
    # icon sets
    ("dibkit_icon_options_new", _c_void_p, []),
    ("dibkit_icon_options_free", None, [_c_void_p]),
    ("dibkit_icon_options_set_cursor", _c_int32, [_c_void_p, _c_int32]),
    ("dibkit_icon_options_set_sizes", _c_int32, [_c_void_p, _i32_p, _c_int32]),
    ("dibkit_icon_options_set_sizes_text", _c_int32, [_c_void_p, _c_char_p]),
    ("dibkit_icon_options_set_depths", _c_int32, [_c_void_p, _i32_p, _c_int32]),
    ("dibkit_icon_options_set_upscale", _c_int32, [_c_void_p, _c_int32]),
    ("dibkit_icon_options_set_png", _c_int32, [_c_void_p, _c_int32]),
    ("dibkit_icon_options_set_hotspot", _c_int32, [_c_void_p, _c_int32, _c_int32]),
    ("dibkit_icon_build", _c_int32, [ctypes.POINTER(_c_void_p), _c_int32, _c_void_p, _c_char_p]),
    ("dibkit_icon_build_memory", _c_int32,
     [ctypes.POINTER(_c_void_p), _c_int32, _c_void_p, ctypes.POINTER(_c_void_p),
      ctypes.POINTER(_c_size_t)]),
    # the checker
    ("dibkit_check", _c_int32, [_c_char_p, ctypes.POINTER(_c_void_p)]),
    ("dibkit_check_memory", _c_int32, [_c_void_p, _c_size_t, ctypes.POINTER(_c_void_p)]),
    ("dibkit_findings_free", None, [_c_void_p]),
    ("dibkit_findings_count", _c_int32, [_c_void_p]),
    ("dibkit_findings_failed", _c_int32, [_c_void_p]),
    ("dibkit_finding_level", _c_char_p, [_c_void_p, _c_int32]),
    ("dibkit_finding_code", _c_char_p, [_c_void_p, _c_int32]),
    ("dibkit_finding_what", _c_char_p, [_c_void_p, _c_int32]),
    ("dibkit_finding_todo", _c_char_p, [_c_void_p, _c_int32]),
    ("dibkit_finding_image", _c_int32, [_c_void_p, _c_int32]),
]


class _Library:
    def __init__(self):
        self.cdll = load_library()
        for name, restype, argtypes in _CALLS:
            f = getattr(self.cdll, name)
            f.restype = restype
            f.argtypes = argtypes
            setattr(self, name[len("dibkit_"):], f)
        for name, restype, argtypes in _OPTIONAL_CALLS:
            f = getattr(self.cdll, name, None)
            if f is not None:
                f.restype = restype
                f.argtypes = argtypes
            setattr(self, name[len("dibkit_"):], f)


_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = _Library()
    return _lib
