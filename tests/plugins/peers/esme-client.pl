#!/usr/bin/perl
# esme-client.pl -- small SMPP 3.4 ESME on Net::SMPP for the plug-in tests (a test peer).
#
#   perl esme-client.pl --port P [--user u] [--pass p] [--n 3] [--wait 2]
#                       [--mode trx|tx|rx] [--local-ip 127.0.0.2]
#
# Binds as transceiver (or --mode), submits N messages (one by one), answers every deliver_sm, waits up to
# --wait seconds after the last answer for deliveries, unbinds. Prints BOUND, SUBMIT_RESP,
# DELIVER_SM and DONE lines; exits 0 when every submit was accepted.
use strict; use warnings;
use Net::SMPP;
use Getopt::Long;
use Time::HiRes qw(time);
use IO::Select;

my %o = (port => 2775, user => 'test', pass => 'test', n => 3, wait => 2, mode => 'trx',
         'local-ip' => '127.0.0.1');
GetOptions(\%o, 'port=i', 'user=s', 'pass=s', 'n=i', 'wait=f', 'mode=s', 'local-ip=s')
    or die "bad options\n";
$| = 1;

my %bind = (trx => 'new_transceiver', tx => 'new_transmitter', rx => 'new_receiver');
my $bind = $bind{$o{mode}} or die "bad mode\n";
my ($smpp, $resp) = Net::SMPP->$bind('127.0.0.1', port => $o{port}, system_id => $o{user},
                                     password => $o{pass}, timeout => 10,
                                     local_ip => $o{'local-ip'});
die "bind failed: $!\n" unless $smpp && $resp;
printf "BOUND status=%d system_id=%s\n", $resp->{status}, $resp->{system_id} // '';
exit 2 if $resp->{status};
${*$smpp}{async} = 1;

my ($sent, $acked, $nok) = (0, 0, 0);
my $sel = IO::Select->new($smpp);
my $deadline;
while (1) {
    if ($sent < $o{n} && $sent == $acked) {
        $sent++;
        $smpp->submit_sm(source_addr => '4670001', destination_addr => sprintf('4670002%04d', $sent),
                         short_message => "hello $sent", registered_delivery => 1);
    }
    if ($acked >= $o{n}) { $deadline //= time + $o{wait}; }
    last if defined $deadline && time > $deadline;
    next unless $sel->can_read(0.1);
    my $pdu = $smpp->read_pdu() or die "connection lost\n";
    my $cmd = $pdu->{cmd};
    if ($cmd == Net::SMPP::CMD_submit_sm_resp) {
        $acked++; $nok++ if $pdu->{status};
        print "SUBMIT_RESP status=$pdu->{status} id=$pdu->{message_id}\n";
    } elsif ($cmd == Net::SMPP::CMD_deliver_sm) {
        $smpp->deliver_sm_resp(message_id => '', seq => $pdu->{seq});
        print "DELIVER_SM esm=$pdu->{esm_class} from=$pdu->{source_addr} to=$pdu->{destination_addr} text=$pdu->{short_message}\n";
    } elsif ($cmd == Net::SMPP::CMD_enquire_link) {
        $smpp->enquire_link_resp(seq => $pdu->{seq});
    }
}
print "DONE sent=$sent acked=$acked errors=$nok\n";
$smpp->unbind();
exit($acked == $o{n} && !$nok ? 0 : 1);
