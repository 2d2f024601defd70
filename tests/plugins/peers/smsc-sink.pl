#!/usr/bin/perl
# smsc-sink.pl -- small SMPP 3.4 SMSC on Net::SMPP for the plug-in tests (a test peer).
#
#   perl smsc-sink.pl [--port 0] [--dlr] [--mo N] [--mo-text T] [--status 0x58] [--bindstatus 0x0e]
#                     [--quiet] [--stamp]
#
# Prints "listening <port>" once it accepts connections, then one line per event:
#   BIND <kind> system_id=.. password=.. system_type=.. version=.. address_range=.. addr_ton=.. addr_npi=..
#   SUBMIT <n> id=.. src=.. srcton=.. dst=.. dstton=.. esm=.. dcs=.. rd=.. service=.. sm=<hex> sar=<ref>/<total>/<seq>
#   DLRSENT <id>, MOSENT <n>, DELIVER_RESP <n> status=.., ENQUIRE, UNBIND <n>
# --dlr sends a receipt for every submit_sm that asks for one, --mo N sends N messages after a
# receiver or transceiver bind (text "MO test <i>", or T with --mo-text), --status answers every submit_sm with that command_status,
# --quiet prints "S <n> <epoch seconds>" instead of each SUBMIT line (for counting rates),
# --stamp ends each SUBMIT line with " at=<epoch seconds>", taken once its answer is sent.
use strict; use warnings;
use Net::SMPP;
use Getopt::Long;
use POSIX qw(strftime);
use Time::HiRes ();

my ($port, $dlr, $mo, $status, $bindstatus, $quiet, $stamp, $mo_text) =
    (0, 0, 0, '0', '0', 0, 0, undef);
GetOptions('port=i' => \$port, 'dlr!' => \$dlr, 'mo=i' => \$mo, 'status=s' => \$status,
           'bindstatus=s' => \$bindstatus, 'quiet' => \$quiet, 'stamp' => \$stamp,
           'mo-text=s' => \$mo_text)
    or die "bad options\n";
$status = oct($status) if $status =~ /^0/;
$bindstatus = oct($bindstatus) if $bindstatus =~ /^0/;
$| = 1;

my $srv = Net::SMPP->new_listen('127.0.0.1', port => $port, async => 1, listen => 16)
    or die "cannot listen on 127.0.0.1:$port: $!\n";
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

my ($n_submit, $n_dresp) = (0, 0);
sub ts { strftime('%y%m%d%H%M', localtime) }
sub num { my ($v) = @_; return '' unless defined $v; return length($v) == 2 ? unpack('n', $v) : unpack('C', $v); }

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
        if ($bindstatus) {
            $c->$meth(system_id => 'SINK', seq => $pdu->{seq}, status => $bindstatus);
        } else {
            $c->$meth(system_id => 'SINK', seq => $pdu->{seq});
        }
        (my $kind = $meth) =~ s/_resp$//;
        printf "BIND %s system_id=%s password=%s system_type=%s version=%02x address_range=%s addr_ton=%d addr_npi=%d\n",
            $kind, $pdu->{system_id}, $pdu->{password}, $pdu->{system_type}, $pdu->{interface_version},
            $pdu->{address_range}, $pdu->{addr_ton}, $pdu->{addr_npi};
        if ($mo && !$bindstatus && $cmd != Net::SMPP::CMD_bind_transmitter) {
            for my $i (1 .. $mo) {
                $c->deliver_sm(source_addr => sprintf('4670000%04d', $i), destination_addr => '12345',
                               short_message => defined $mo_text ? $mo_text : "MO test $i", async => 1);
                print "MOSENT $i\n";
            }
        }
    } elsif ($cmd == Net::SMPP::CMD_submit_sm) {
        $n_submit++;
        my $id = sprintf('%x%06x', $$, $n_submit);
        if ($status) {
            $c->submit_sm_resp(message_id => '', seq => $pdu->{seq}, status => $status);
        } else {
            $c->submit_sm_resp(message_id => $id, seq => $pdu->{seq});
        }
        my $answered = Time::HiRes::time();
        printf "S %d %.6f\n", $n_submit, $answered if $quiet;
        printf "SUBMIT %d id=%s src=%s srcton=%d dst=%s dstton=%d esm=%d dcs=%d rd=%d service=%s sm=%s sar=%s/%s/%s%s\n",
            $n_submit, $id, $pdu->{source_addr}, $pdu->{source_addr_ton}, $pdu->{destination_addr},
            $pdu->{dest_addr_ton}, $pdu->{esm_class}, $pdu->{data_coding}, $pdu->{registered_delivery},
            $pdu->{service_type}, uc(unpack('H*', $pdu->{short_message})),
            num($pdu->{sar_msg_ref_num}), num($pdu->{sar_total_segments}), num($pdu->{sar_segment_seqnum}),
            $stamp ? sprintf(' at=%.6f', $answered) : ''
            unless $quiet;
        if ($dlr && !$status && ($pdu->{registered_delivery} & 1)) {
            my $t = ts();
            $c->deliver_sm(source_addr => $pdu->{destination_addr}, destination_addr => $pdu->{source_addr},
                           esm_class => 0x04, async => 1,
                           short_message => "id:$id sub:001 dlvrd:001 submit date:$t done date:$t stat:DELIVRD err:000 text:x",
                           receipted_message_id => "$id\0", message_state => pack('C', 2));
            print "DLRSENT $id\n";
        }
    } elsif ($cmd == Net::SMPP::CMD_deliver_sm_resp) {
        $n_dresp++;
        print "DELIVER_RESP $n_dresp status=$pdu->{status}\n";
    } elsif ($cmd == Net::SMPP::CMD_enquire_link) {
        $c->enquire_link_resp(seq => $pdu->{seq});
        print "ENQUIRE\n";
    } elsif ($cmd == Net::SMPP::CMD_unbind) {
        $c->unbind_resp(seq => $pdu->{seq});
        print "UNBIND $n_submit\n";
        exit 0;
    } elsif ($cmd & 0x80000000) {
        # other responses: nothing to do
    } else {
        $c->generic_nack(seq => $pdu->{seq}, status => 0x03);
        printf "NACK cmd=0x%08x\n", $cmd;
    }
}
