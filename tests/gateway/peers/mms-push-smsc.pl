#!/usr/bin/perl
# mms-push-smsc.pl -- SMPP 3.4 SMSC on Net::SMPP that delivers binary WAP pushes (a test peer).
#
#   perl mms-push-smsc.pl --to 447700900001 --push <hex> [--push <hex> ...] [--count N]
#
# After a receiver or transceiver bind it sends each --push (UDH and push bytes as hex) as a
# deliver_sm with esm_class 0x40 and data_coding 4, N times over (default 1). Prints
# "listening <port>", then "BIND <kind>", "MOSENT <n>", "DELIVER_RESP <n> status=..".
use strict; use warnings;
use Net::SMPP;
use Getopt::Long;
$| = 1;

my ($to, $from, $count, @pushes) = ('447700900001', '4477002', 1);
GetOptions('to=s' => \$to, 'from=s' => \$from, 'count=i' => \$count, 'push=s' => \@pushes)
    or die "bad options\n";

my $srv = Net::SMPP->new_listen('127.0.0.1', port => 0, async => 1, listen => 16)
    or die "cannot listen: $!\n";
print "listening " . $srv->sockport . "\n";
$SIG{CHLD} = 'IGNORE';
my $c;
while (1) {
    $c = $srv->accept or next;
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    last if $pid == 0;
    undef $c;
}
undef $srv;

my ($sent, $resp) = (0, 0);
while (1) {
    my $pdu = $c->read_pdu() or exit 0;
    my $cmd = $pdu->{cmd};
    if ($cmd == Net::SMPP::CMD_bind_transmitter || $cmd == Net::SMPP::CMD_bind_receiver
        || $cmd == Net::SMPP::CMD_bind_transceiver) {
        $c->set_version(0x34);
        my %m = (Net::SMPP::CMD_bind_transmitter, 'bind_transmitter_resp',
                 Net::SMPP::CMD_bind_receiver, 'bind_receiver_resp',
                 Net::SMPP::CMD_bind_transceiver, 'bind_transceiver_resp');
        my $meth = $m{$cmd};
        $c->$meth(system_id => 'PUSH', seq => $pdu->{seq});
        (my $kind = $meth) =~ s/_resp$//;
        print "BIND $kind\n";
        next if $cmd == Net::SMPP::CMD_bind_transmitter;
        for my $round (1 .. $count) {
            for my $hex (@pushes) {
                $c->deliver_sm(source_addr => $from, destination_addr => $to, esm_class => 0x40,
                               data_coding => 0x04, short_message => pack('H*', $hex), async => 1);
                $sent++;
                print "MOSENT $sent\n";
            }
        }
    } elsif ($cmd == Net::SMPP::CMD_deliver_sm_resp) {
        $resp++;
        print "DELIVER_RESP $resp status=$pdu->{status}\n";
    } elsif ($cmd == Net::SMPP::CMD_submit_sm) {
        $c->submit_sm_resp(message_id => 'x', seq => $pdu->{seq});
    } elsif ($cmd == Net::SMPP::CMD_enquire_link) {
        $c->enquire_link_resp(seq => $pdu->{seq});
    } elsif ($cmd == Net::SMPP::CMD_unbind) {
        $c->unbind_resp(seq => $pdu->{seq});
        print "UNBIND\n";
        exit 0;
    } elsif (!($cmd & 0x80000000)) {
        $c->generic_nack(seq => $pdu->{seq}, status => 0x03);
    }
}
