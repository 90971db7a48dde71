#!/bin/sh
# No process-wide variable of the server's core holds a controller's state:
# the writable data symbols of the core library (nm: B, b, D, d) are the
# switches, seams and library leftovers listed here, and nothing else. A new
# one fails this test until it is moved into the controller (controller.h)
# or, if it is truly process-wide, added below with its reason.
# Usage: globals_test.sh LIBRARY
set -eu
library=$1
allowed='
deb_ether_com          console switch of the framing lines
deb_ether_parse        console switch of the dispatch lines
deb_tcp9001            console switch of the loop lines
tcp9001_break          debug switch: close after the first header
ether_listen_address   the address a listener binds
settings_io            the file seam tests replace
get_commands           constant command table (relocated pointers)
put_commands           constant command table (relocated pointers)
rdoyn_attr_a_s         constant attribute record
rdoyn_attr_i_c         constant attribute record
l2m2                   the library parser rows; no command uses them
mac_title              reserved for page writers, never written
lib_fp_js_opt          reserved for page writers, never written
mprnD                  the library print diversion; no command uses it
mprnP                  the library print diversion; no command uses it
(anonymous namespace)::mprint_chg  the library print diversion
(anonymous namespace)::is_show_debinfo_first  the CGI header switch
(anonymous namespace)::ignore_file_size_signal()::done  a once-per-process signal setting
(anonymous namespace)::current   the controller current on a thread (a pointer)
(anonymous namespace)::fallback  the default controller of a program of one (a pointer)
(anonymous namespace)::working_ifc  the working table of the command on a thread (thread_local)
(anonymous namespace)::working_vfp  the working table of the command on a thread (thread_local)
(anonymous namespace)::cj        constant valve key map (relocated pointers)
(anonymous namespace)::item_map  constant selection map (relocated pointers)
(anonymous namespace)::key_str   constant histogram keys (relocated pointers)
'
found=$(nm -C "$library" | awk '$2 ~ /^[bBdD]$/ { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
        grep -v -e '^guard variable' -e '^__' | sort -u)
status=0
echo "$found" | while IFS= read -r symbol; do
    [ -n "$symbol" ] || continue
    if ! printf '%s\n' "$allowed" | awk -v s="$symbol" 'index($0, s "  ") == 1 { ok = 1 } END { exit !ok }'; then
        echo "writable global in the core: $symbol"
        exit 1
    fi
done || status=1
exit $status
