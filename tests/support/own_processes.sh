# Sourced by the shell tests that start processes and must know which still run as
# their own. A shell reaps its children as soon as they end, so an id it keeps names,
# soon after, no process or another program's: these tests never signal by such an id.
# Whether a process still runs is read from /proc by its id and the start time noted
# while it surely ran, and a signal goes through the relay below.

# Reads the state and the start time (clock ticks since the system started) of process
# $1 from /proc into proc_state and proc_start; fails when there is no such process. A
# command name may hold spaces and parentheses, so the fields are read past the last
# ')'.
read_proc() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  set -- ${line##*) }
  proc_state=$1
  proc_start=${20}
}
# The start time of process $1, just started by this shell ("ended" when it already
# has); with the id, it tells the process from any later one given the same id.
start_of() { if read_proc "$1"; then echo "$proc_start"; else echo ended; fi; }
# Whether process $1, started at $2 (start_of), still runs: a zombie has ended, and
# another start time is another process.
running() { read_proc "$1" && [ "$proc_start" = "$2" ] && [ "$proc_state" != Z ] && [ "$proc_state" != X ]; }
# `perl -e "$signal_relay" program [arguments...]` runs the program as the relay's
# child, which the relay reaps only once it has ended: so the signal named on the first
# line of the relay's standard input ("TERM"), or TERM when the input ends without one
# (the test that fed it has ended) or names none, reaches that program and nothing else;
# one that has not ended 10 s later is killed. The relay exits with the program's status
# (128 and the signal's number when a signal ended it).
signal_relay='
use POSIX ();
defined(my $child = fork) or die "fork: $!\n";
if ($child == 0) { open STDIN, "<", "/dev/null"; exec { $ARGV[0] } @ARGV or die "$ARGV[0]: $!\n" }
my $signal = <STDIN> // "TERM";
chomp $signal;
if (!exists $SIG{$signal}) { warn "relay: no signal named \"$signal\"; TERM instead\n"; $signal = "TERM" }
kill $signal, $child;
my $ended = 0;
for (1 .. 200) { if (waitpid($child, POSIX::WNOHANG()) == $child) { $ended = 1; last } select(undef, undef, undef, 0.05) }
if (!$ended) { warn "relay: the program had not ended 10 s after SIG$signal; killed\n"; kill "KILL", $child; waitpid $child, 0 }
exit($? & 127 ? 128 + ($? & 127) : $? >> 8);'
