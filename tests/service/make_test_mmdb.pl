#!/usr/bin/perl
# Writes two tiny MaxMind-format databases for the service tests:
#   asn.mmdb   203.0.113.0/24 and 2001:db8:1::/48 -> AS 64500 "Example Air Wi-Fi, Inc."
#   city.mmdb  203.0.113.0/24 -> 48.35, 11.78 (no IPv6 entry)
# Usage: make_test_mmdb.pl OUT_DIR
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: $0 OUT_DIR\n";

sub write_db {
    my ($path, $type, $types, $record, @networks) = @_;
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version            => 6,
        record_size           => 24,
        database_type         => $type,
        languages             => ['en'],
        description           => { en => "Corvane test $type" },
        remove_reserved_networks => 0,  # the test ranges are documentation ranges
        map_key_type_callback => sub { $types->{ $_[0] } },
    );
    $tree->insert_network($_, $record) for @networks;
    open my $fh, '>:raw', $path or die "cannot write $path: $!\n";
    $tree->write_tree($fh);
    close $fh or die "cannot write $path: $!\n";
}

write_db("$dir/asn.mmdb", 'GeoLite2-ASN',
    { autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string' },
    { autonomous_system_number => 64500, autonomous_system_organization => 'Example Air Wi-Fi, Inc.' },
    '203.0.113.0/24', '2001:db8:1::/48');

write_db("$dir/city.mmdb", 'GeoLite2-City',
    { location => 'map', latitude => 'double', longitude => 'double' },
    { location => { latitude => 48.35, longitude => 11.78 } },
    '203.0.113.0/24');
