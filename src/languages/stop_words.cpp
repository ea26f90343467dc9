/*
 * Turns two space-separated word lists, held as string literals, into hash sets that answer
 * whether a word is too common to count. Both public functions go the same way: the first call
 * runs the list through the splitter and keeps the set in a function-local static, and later calls
 * return a reference to that same set. The sets own no characters. Their entries are views into
 * the literals, which live as long as the program, so a caller may keep the reference and the
 * entries. Membership is an exact byte comparison and the entries are written in lower case, so a
 * term has to be lower-cased before it is looked up.
 */
#include "languages/stop_words.h"

#include "util/immortal.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Adjacent literals are joined without a separator, so each line has to end in a space. Without it
// the last word of one line and the first of the next would fuse: "data" and "default" would
// become the single entry "datadefault", and neither word would be stopped. The order of the words
// has no effect on the set.
constexpr const char* kLexicalStopWordText =
    "about add after all also and any are been before between both but can class code content could data "
    "default each error even example false field file first for from function get has have heading how "
    "input into item its just last like list long many may method more most must name need new next not "
    "note old one only other output over page result return same section see set should some such text "
    "than that the their then there they this three through true two type under use used using value very "
    "was well were what when where which why will with within without would you ";

// This list stands on its own and does not extend the prose list: "about" and "all" are stopped in
// prose but not here. A word meant for both has to be written in both texts. Compound identifiers
// appear as one lower-case word ("addeventlistener") and underscores are kept ("cidr_blocks"), so
// such an entry matches only a term that was not split at those places. The header states the size
// of each list, so adding or removing a word changes a number there too.
constexpr const char* kCodeStopWordText =
    "__enter__ __eq__ __exit__ __hash__ __init__ __iter__ __len__ __main__ __name__ __next__ __repr__ "
    "__str__ abort abstract accept account acquire action adapter add addeventlistener address admin "
    "after afterall aftereach alert alerts alias alpine alter and annotations api apiversion app append "
    "appendchild apply arg args arn array arraylist artifact artifacts as assert async auth authorization "
    "avg await aws azure balance bar base bash basic baz bearer before beforeall beforeeach begin between "
    "bind body bool boolean border branch branches break buffer build builder button byte cache call "
    "callable callback case catch category cert certificate channel char check checked checkout cherry "
    "child children cidr cidr_blocks class classname clear client clojure clone cloneable close cls "
    "cluster clusterrole code collection collections color column command comment comments commit common "
    "comparable comparator component computed concat config configmap connect connection console const "
    "constraint constructor consumer container containers contains content context continue controller "
    "convert cookie cookies copy core count cplusplus create createcontext createelement createref cron "
    "cronjob csharp csv ctx daemonset darwin data date datetime debian debug declare decode decrypt def "
    "default defaults defer define definecomponent defineemits defineexpose definemodel defineprops "
    "defineslots del delete deploy deployment describe description dest destroy development dict digest "
    "dir disable disabled disconnect dispatch display dispose distinct div dns do document done double "
    "download downstream drop dst duration each echo edge edges effect egress element elements elif "
    "elixir else email emit enable encode encrypt end endif endpoint entry entrypoint enum env equals "
    "erlang err error errors esac eval event events every except exec execute exists exit expect export "
    "exports expose extend extends extern factory false fetch fi field file filter final finalize finally "
    "find fixme fixture flag flags flex float float32 float64 flush foo for foreign form format "
    "forwardref fprintf from func function future gateway gcp get getelementbyid given global golang goto "
    "grant grid group hack handle handler hash hashcode hashmap hashset haskell having head header "
    "headers heads healthcheck heap height helper helpers hidden hide history host href html http https "
    "id idx if ifdef ifndef image img impl implement implements import in include includes index info "
    "ingress inherit init inline inner innerhtml input insert install instance instanceof int int16 int32 "
    "int64 int8 interface internal interval into invoke is isize it item items iterable iterator java "
    "javascript job jobs join json jsonencode key keys kind kotlin kwargs label labels lambda leaf left "
    "len length let level like limit limits link linkedlist linux list listen listener load local "
    "localhost locals location lock log logger login logout long main make manager map margin master "
    "match math max memo merge message messages meta metadata method middleware min mixin mock mode model "
    "models module mount msg mutable name names namespace navigator needs new nexttick ngafterviewinit "
    "ngonchanges ngondestroy ngoninit nil node nodes none nonlocal not note notification notifications "
    "notify null num number obj object offset onbeforemount onchange onclick onmounted onsubmit "
    "onunmounted onupdated open option optional options or order organization origin outer output "
    "override package padding page pages pair param params parent parse pass password path pattern perl "
    "permission phone pipe pipeline placeholder plugin policy poll pool pop port ports predicate prefix "
    "primary print printf println private proc process producer production profile profiler project "
    "promise props protected protocol prototype provider proxy public publish pull push put python query "
    "queryselector queue qux raise reactive read readonly rebase receive record redirect reduce ref "
    "reference referer refs region register registry reject release remote remove render replace replicas "
    "repository req request requests require required res reset resolve resource resources response "
    "result results retry return revoke right role rolebinding rollback root route router routes row ruby "
    "rule rules run runnable runs rust save scala schedule schema scope script search secret "
    "security_group select selected selector self send serializable server service serviceaccount "
    "services session set settings setup share shift short should show sign signal signed size size_t "
    "sizeof sleep slice socket some sort source span spec splice split sprintf spy src ssl stack stage "
    "staging start stash state statefulset static status step steps stop stopsignal str strategy stream "
    "strictmode string strip struct stub style styles sub subnet subscribe suffix suite sum super "
    "supplier suspense swift switch system table tag tags target task tasks tbody tcp team teardown temp "
    "template terraform test testing text textcontent thead then this throw throws time timeout timestamp "
    "title tls tmp todo token tokens toml toref torefs tostring trait transform trap treemap trigger trim "
    "true truncate try tuple type typedef typeof typescript ubuntu udp uid uint uint16 uint32 uint64 "
    "uint8 undefined union unique unknown unlock unmount unregister unset unshift unsigned until update "
    "upload upstream uri url useactiondata usecallback usecontext usedebugvalue usedeferredvalue "
    "usedispatch useeffect usefetcher useid useimperativehandle uselayouteffect useloaderdata uselocation "
    "usememo usemutation usenavigate useoutletcontext useparams usequery user usereducer useref username "
    "users uses usesearchparams useselector usestate usestore usesubscription usetransition using usize "
    "util utils uuid validate validation value values var variable vector verify version view views "
    "virtual void volatile volume volumes vpc wait warn warning watcheffect when where while width window "
    "windows with workdir worker workflow wrapper write xml xxx yaml yield zone ";

// Cuts the text at single spaces and stores views into it, copying no characters. The text must
// therefore outlive the returned set; passing a view of a temporary string would leave every entry
// dangling. A repeated word is stored once, and an empty text gives an empty set.
WordSet split_words(SV text) {
  WordSet out;
  size_t pos = 0;
  while (pos < text.size()) {
    // Only the space character separates words. A tab or a line break in the text would become
    // part of a word, which then matches nothing a caller is likely to ask for.
    size_t end = text.find(' ', pos);
    // The last word needs no space after it: the end of the text closes it, and the step past the
    // end then stops the loop.
    if (end == SV::npos) end = text.size();
    // The test drops the empty pieces that doubled spaces leave. For "add  after " the ends found
    // are 3, 4 and 10 with starts 0, 4 and 5, so the middle piece is empty and the set holds just
    // "add" and "after".
    if (end > pos) out.insert(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

const WordSet& lexical_stop_words() {
  // The language guarantees that a local static is initialised once even when several threads make
  // the first call together, so callers need no lock. The splitting cost falls on that first call.
  static const Immortal<WordSet> set(split_words(kLexicalStopWordText));
  return *set;
}

const WordSet& code_stop_words() {
  // Built apart from the prose set and at its own first use, so a run that asks for one list never
  // splits the other.
  static const Immortal<WordSet> set(split_words(kCodeStopWordText));
  return *set;
}

}  // namespace quorvel
