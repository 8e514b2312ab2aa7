// Writes the cache stores the rule-set tests read, with the bbolt library the core itself uses.
// Build offline against Debian's packages:
//
//	GOPATH=/usr/share/gocode GO111MODULE=off go run generate.go <output folder>
//
// Every rule set stored here lists exactly one entry, ("domain_keyword", <tag>), except the
// large one, so a test can tell which value it was given.
package main

import (
	"bytes"
	"compress/zlib"
	"encoding/binary"
	"fmt"
	"math/rand"
	"os"
	"path/filepath"

	bolt "go.etcd.io/bbolt"
)

func uvarint(buf *bytes.Buffer, v uint64) {
	var tmp [binary.MaxVarintLen64]byte
	buf.Write(tmp[:binary.PutUvarint(tmp[:], v)])
}

// A rule set with one default rule holding one keyword item.
func ruleSet(keywords ...string) []byte {
	var body bytes.Buffer
	uvarint(&body, 1) // one rule
	body.WriteByte(0) // default rule
	body.WriteByte(3) // domain_keyword
	uvarint(&body, uint64(len(keywords)))
	for _, k := range keywords {
		uvarint(&body, uint64(len(k)))
		body.WriteString(k)
	}
	body.WriteByte(255) // rule end
	body.WriteByte(0)   // not inverted
	var out bytes.Buffer
	out.WriteString("SRS")
	out.WriteByte(1)
	z, _ := zlib.NewWriterLevel(&out, zlib.BestCompression)
	z.Write(body.Bytes())
	z.Close()
	return out.Bytes()
}

// The value as the core writes it: version 1, content, 8-byte big-endian time, etag.
func coreSaved(content []byte, etag string) []byte {
	var buf bytes.Buffer
	buf.WriteByte(1)
	uvarint(&buf, uint64(len(content)))
	buf.Write(content)
	binary.Write(&buf, binary.BigEndian, int64(1700000000))
	uvarint(&buf, uint64(len(etag)))
	buf.WriteString(etag)
	return buf.Bytes()
}

// The other layout: version 1, a first field that is not a rule set, then the content.
func etagFirstSaved(content []byte, etag string) []byte {
	var buf bytes.Buffer
	buf.WriteByte(1)
	uvarint(&buf, uint64(len(etag)))
	buf.WriteString(etag)
	uvarint(&buf, uint64(len(content)))
	buf.Write(content)
	return buf.Bytes()
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func open(path string, pageSize int) *bolt.DB {
	os.Remove(path)
	db, err := bolt.Open(path, 0o644, &bolt.Options{PageSize: pageSize, NoFreelistSync: false})
	must(err)
	return db
}

// A "rule_set" bucket small enough to be stored inline in its parent's leaf, beside other buckets.
func writeInline(dir string) {
	db := open(filepath.Join(dir, "inline.db"), 4096)
	must(db.Update(func(tx *bolt.Tx) error {
		other, err := tx.CreateBucket([]byte("selected"))
		must(err)
		must(other.Put([]byte("proxy"), []byte("direct")))
		b, err := tx.CreateBucket([]byte("rule_set"))
		must(err)
		must(b.Put([]byte("small"), coreSaved(ruleSet("small"), "e1")))
		_, err = tx.CreateBucket([]byte("zzz_after"))
		return err
	}))
	must(db.Close())
}

// Hundreds of tags in a 16 KiB-page file (branch pages), one value larger than a page (overflow
// pages), both value layouts, and a second transaction that changes one tag.
func writeLarge(dir string) {
	db := open(filepath.Join(dir, "large.db"), 16384)
	rng := rand.New(rand.NewSource(7))
	must(db.Update(func(tx *bolt.Tx) error {
		for _, name := range []string{"clash_mode", "fakeip", "selected"} {
			other, err := tx.CreateBucket([]byte(name))
			must(err)
			for i := 0; i < 20; i++ {
				must(other.Put([]byte(fmt.Sprintf("%s-%02d", name, i)), []byte("value")))
			}
		}
		b, err := tx.CreateBucket([]byte("rule_set"))
		must(err)
		for i := 0; i < 400; i++ {
			tag := fmt.Sprintf("tag-%03d", i)
			saved := coreSaved(ruleSet(tag), fmt.Sprintf("etag-%d", i))
			if i%2 == 1 {
				saved = etagFirstSaved(ruleSet(tag), fmt.Sprintf("etag-%d", i))
			}
			must(b.Put([]byte(tag), saved))
		}
		keywords := make([]string, 4000)
		for i := range keywords {
			keywords[i] = fmt.Sprintf("%012x", rng.Int63())
		}
		must(b.Put([]byte("big"), coreSaved(ruleSet(keywords...), "big")))
		return b.Put([]byte("changing"), coreSaved(ruleSet("old"), "v1"))
	}))
	must(db.Update(func(tx *bolt.Tx) error {
		return tx.Bucket([]byte("rule_set")).Put([]byte("changing"), coreSaved(ruleSet("new"), "v2"))
	}))
	must(db.Close())
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: generate <output folder>")
		os.Exit(2)
	}
	writeInline(os.Args[1])
	writeLarge(os.Args[1])
}
